// libcurl's multi interface driven by Asio: curl asks (through its socket and
// timer callbacks) to be woken when a socket becomes ready or a time comes;
// Asio waits for that and calls curl_multi_socket_action back on the loop.
#include "main/support/support_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <unordered_map>

#include "main/support/curl_handles.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

namespace asio = boost::asio;

namespace {

void initCurlOnce() {
  // curl_global_init is not thread-safe and must run once before any handle
  // exists; a function-local static gives exactly that.
  static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initResult != CURLE_OK) {
    throw TransferError(initResult, std::string("curl_global_init failed: ") + curl_easy_strerror(initResult));
  }
}

// Curl's sockets as Asio sees them. Curl owns the descriptor: we release it,
// never close it. Pending waits keep this alive after curl has dropped the
// socket, so `gone` tells them to do nothing (the number may already belong
// to a new socket).
struct SocketWatch {
  SocketWatch(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;
  bool readWaiting = false;
  bool writeWaiting = false;
  bool gone = false;

  void forget() {
    gone = true;
    (void)descriptor.release();
  }
};

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (utils_base::equalsIgnoreCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

// One request in flight. It lives in the frame of the coroutine that awaits
// it, so when that coroutine ends in any way (also by cancellation or by being
// destroyed while suspended) the destructor takes the handle out of curl
// before curl could call back into freed memory.
class Transfer {
 public:
  Transfer(HttpSession::Impl& session, asio::io_context& io, std::string method, std::string url)
      : method(std::move(method)), url(std::move(url)), easy(curl_easy_init()), done(io),
        session_(&session) {
    if (!easy) throw std::bad_alloc();
    done.expires_at(asio::steady_timer::time_point::max());
  }
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // "GET <url>" for error texts, which end up in the log: the URL may carry a
  // value from a request (a package name), so it shows shortened.
  std::string describeRequest() const { return method + " " + utils_base::logValue(url); }

  std::string describeFailure() const {
    std::string text = describeRequest() + " failed: " + curl_easy_strerror(result);
    if (errorText[0] != '\0') text += std::string(" (") + errorText + ")";
    return text;
  }

  const std::string method;
  const std::string url;
  // Declared before `easy`, so that they outlive the handle that points at them.
  curl::StringList headers;
  char errorText[CURL_ERROR_SIZE] = {};
  curl::EasyHandle easy;
  // Never expires on its own: cancel() is the "finished" signal, so the
  // awaiting coroutine sleeps in an ordinary cancellable Asio wait.
  asio::steady_timer done;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // What a body callback threw; curl only sees a write error.
  std::exception_ptr callbackError;

  // Whole-answer mode.
  HttpAnswer answer;
  // Streaming mode.
  PieceSink* sink = nullptr;
  std::size_t maxPiece = HttpSession::kMaxPieceBytes;
  bool statusReported = false;

  long responseStatus() const {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  friend class HttpSession::Impl;
  HttpSession::Impl* session_;  // null once the session is gone
  bool attached_ = false;
};

class HttpSession::Impl {
 public:
  Impl(asio::io_context& io, HttpSessionOptions options)
      : io_(io), options_(std::move(options)), timer_(io), alive_(std::make_shared<bool>(true)) {
    initCurlOnce();
    share_.reset(curl_share_init());
    multi_.reset(curl_multi_init());
    if (!share_ || !multi_) throw std::bad_alloc();
    // One thread uses the share, so it needs no lock callbacks.
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, options_.maxConnections);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, options_.maxConnections);
  }

  ~Impl() {
    *alive_ = false;
    for (Transfer* transfer : live_) {
      if (transfer->attached_) curl_multi_remove_handle(multi_.get(), transfer->easy.get());
      transfer->attached_ = false;
      // Lets the share go below even while that coroutine frame still lives.
      curl_easy_setopt(transfer->easy.get(), CURLOPT_SHARE, nullptr);
      transfer->session_ = nullptr;
    }
    live_.clear();
    // Closing the pooled connections may still call onSocket, so the multi
    // handle goes while the socket table is intact.
    multi_.reset();
    share_.reset();
    for (auto& [fd, watch] : sockets_) watch->forget();
    sockets_.clear();
    timer_.cancel();
  }

  asio::io_context& io() { return io_; }

  void configure(Transfer& transfer) {
    CURL* easy = transfer.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Proxy variables of the environment are never used, not even for loopback.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // TLS only, also after a redirect: a redirect to plain http would drop
    // the verification the session promises.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile->c_str());
    // curl's own rules already turn a POST into a GET on 301/302/303 and keep
    // method and body on 307/308 (CURLOPT_POSTREDIR stays 0).
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 9L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    // An empty name switches the in-memory cookie engine on without a file.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.maxIdle.count()));
    curl::appendString(transfer.headers, "Accept: */*");
  }

  // Runs `transfer` to its end on the loop. Throws what Transfer's callbacks
  // caught, TransferError, or operation_aborted when cancelled.
  asio::awaitable<void> perform(Transfer& transfer) {
    curl_easy_setopt(transfer.easy.get(), CURLOPT_HTTPHEADER, transfer.headers.get());
    const CURLMcode added = curl_multi_add_handle(multi_.get(), transfer.easy.get());
    if (added != CURLM_OK) {
      throw TransferError(CURLE_FAILED_INIT,
                          transfer.describeRequest() + " failed: " + curl_multi_strerror(added));
    }
    transfer.attached_ = true;
    live_.insert(&transfer);
    if (!transfer.finished) {
      (void)co_await transfer.done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!transfer.finished) {
      // Woken by a cancellation from outside; ~Transfer takes the handle out.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (transfer.callbackError) std::rethrow_exception(transfer.callbackError);
    if (transfer.result != CURLE_OK) throw TransferError(transfer.result, transfer.describeFailure());
  }

  void forget(Transfer& transfer) {
    if (transfer.attached_) {
      curl_multi_remove_handle(multi_.get(), transfer.easy.get());
      transfer.attached_ = false;
    }
    live_.erase(&transfer);
  }

 private:
  // Exceptions must not cross curl's C frames; -1 makes curl fail the
  // transfers concerned instead.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    try {
      static_cast<Impl*>(self)->watch(fd, what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int onTimer(CURLM*, long timeoutMs, void* self) {
    try {
      static_cast<Impl*>(self)->schedule(timeoutMs);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      if (auto found = sockets_.find(fd); found != sockets_.end()) {
        found->second->forget();
        sockets_.erase(found);
      }
      return;
    }
    auto& entry = sockets_[fd];
    if (!entry) entry = std::make_shared<SocketWatch>(io_, fd);
    entry->wanted = what;
    if (what & CURL_POLL_IN) waitReadable(entry);
    if (what & CURL_POLL_OUT) waitWritable(entry);
  }

  void waitReadable(const std::shared_ptr<SocketWatch>& socket) {
    if (socket->readWaiting || socket->gone) return;
    socket->readWaiting = true;
    socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [this, socket](const boost::system::error_code& error) {
                                    socket->readWaiting = false;
                                    if (socket->gone || error == asio::error::operation_aborted) return;
                                    if (!(socket->wanted & CURL_POLL_IN)) return;
                                    act(socket->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                    if (socket->wanted & CURL_POLL_IN) waitReadable(socket);
                                  });
  }

  void waitWritable(const std::shared_ptr<SocketWatch>& socket) {
    if (socket->writeWaiting || socket->gone) return;
    socket->writeWaiting = true;
    socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [this, socket](const boost::system::error_code& error) {
                                    socket->writeWaiting = false;
                                    if (socket->gone || error == asio::error::operation_aborted) return;
                                    if (!(socket->wanted & CURL_POLL_OUT)) return;
                                    act(socket->fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                    if (socket->wanted & CURL_POLL_OUT) waitWritable(socket);
                                  });
  }

  void schedule(long timeoutMs) {
    // Cancel first: curl's latest wish replaces the earlier one.
    timer_.cancel();
    if (timeoutMs < 0) return;
    // Even "now" (0) goes through the loop: curl forbids re-entering
    // curl_multi_socket_action from inside its own callbacks.
    timer_.expires_after(std::chrono::milliseconds(timeoutMs));
    timer_.async_wait([this, alive = alive_](const boost::system::error_code& error) {
      if (error || !*alive) return;
      act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    const CURLMcode acted = curl_multi_socket_action(multi_.get(), fd, events, &running);
    if (acted != CURLM_OK) {
      utils_base::logger.error(std::string("curl_multi_socket_action failed: ") + curl_multi_strerror(acted));
    }
    collectFinished();
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal: read it first.
      const CURLcode result = message->data.result;
      char* privateData = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
      auto* transfer = reinterpret_cast<Transfer*>(privateData);
      curl_multi_remove_handle(multi_.get(), transfer->easy.get());
      transfer->attached_ = false;
      transfer->result = result;
      transfer->finished = true;
      // Posts the awaiting coroutine's resumption; it never runs inline here.
      transfer->done.cancel();
    }
  }

  asio::io_context& io_;
  const HttpSessionOptions options_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
  std::set<Transfer*> live_;
  curl::ShareHandle share_;
  // Last member: destroyed first, while everything its cleanup calls back into exists.
  curl::MultiHandle multi_;
};

Transfer::~Transfer() {
  if (session_ != nullptr) session_->forget(*this);
}

namespace {

// A header line's name and value lose these at either end.
constexpr std::string_view kHeaderBlanks = " \t\r\n";

size_t collectHeader(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or a 100 Continue): only the last counts.
      transfer->answer.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->answer.headers.emplace_back(std::string(utils_base::trim(line.substr(0, colon), kHeaderBlanks)),
                                            std::string(utils_base::trim(line.substr(colon + 1), kHeaderBlanks)));
    }
  } catch (...) {
    transfer->callbackError = std::current_exception();
    return 0;
  }
  return size * count;
}

size_t collectBody(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const size_t length = size * count;
  if (transfer->answer.body.size() + length > HttpSession::kMaxAnswerBytes) {
    transfer->callbackError = std::make_exception_ptr(TransferError(
        CURLE_WRITE_ERROR, transfer->describeRequest() + " failed: answer larger than " +
                               std::to_string(HttpSession::kMaxAnswerBytes) + " bytes"));
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    transfer->answer.body.append(data, length);
  } catch (...) {
    transfer->callbackError = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

size_t passPieces(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const size_t length = size * count;
  // Exceptions must not cross curl's C frames: keep them for the awaiting side.
  try {
    if (!transfer->statusReported) {
      transfer->statusReported = true;
      if (transfer->sink->onStatus) transfer->sink->onStatus(transfer->responseStatus());
    }
    // curl already keeps to CURLOPT_BUFFERSIZE; splitting again keeps the
    // promise even where a decoder hands over more at once.
    for (size_t offset = 0; offset < length; offset += transfer->maxPiece) {
      transfer->sink->onPiece(std::string_view(data + offset, std::min(transfer->maxPiece, length - offset)));
    }
  } catch (...) {
    transfer->callbackError = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

}  // namespace

HttpSession::HttpSession(asio::io_context& io, HttpSessionOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

HttpSession::~HttpSession() = default;

asio::awaitable<HttpAnswer> HttpSession::postJson(std::string url, std::string jsonBody) {
  Transfer transfer(*impl_, impl_->io(), "POST", std::move(url));
  impl_->configure(transfer);
  CURL* easy = transfer.easy.get();
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // The size first, so that COPYPOSTFIELDS copies exactly these bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody.size()));
  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, jsonBody.data());
  curl::appendString(transfer.headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for larger bodies: the body goes at once.
  curl::appendString(transfer.headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  co_await impl_->perform(transfer);
  transfer.answer.status = transfer.responseStatus();
  co_return std::move(transfer.answer);
}

asio::awaitable<long> HttpSession::getInPieces(std::string url, PieceSink sink, std::size_t maxPiece) {
  if (maxPiece == 0 || !sink.onPiece) throw utils_base::ValueError("getInPieces needs a piece size and a sink");
  Transfer transfer(*impl_, impl_->io(), "GET", std::move(url));
  impl_->configure(transfer);
  transfer.sink = &sink;
  transfer.maxPiece = maxPiece;
  CURL* easy = transfer.easy.get();
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // curl accepts 1024..CURL_MAX_READ_SIZE; passPieces splits below 1024.
  const long bufferSize = static_cast<long>(std::clamp<std::size_t>(maxPiece, 1024, CURL_MAX_WRITE_SIZE));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bufferSize);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &passPieces);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  co_await impl_->perform(transfer);
  const long status = transfer.responseStatus();
  if (!transfer.statusReported && sink.onStatus) sink.onStatus(status);
  co_return status;
}

}  // namespace kiv_daemon
