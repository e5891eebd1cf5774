// The HTTP/1.1 and WebSocket connections: the one translation unit that
// instantiates Beast, so the rest of the library compiles without it.
#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "utils_base/async_event.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/application.hpp"
#include "utils_web/form_parser.hpp"
#include "utils_web/transfer_coding.hpp"
#include "utils_web/websocket_handler.hpp"

namespace utils_web {
// A WebSocket reads through this: what came with the upgrade request (the
// client's first frames) is read before the socket.
using PrefixedStream = boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer>;
}  // namespace utils_web

namespace boost::beast {
// The closing handshake tears down the TCP stream beneath the buffer.
inline void teardown(role_type role, utils_web::PrefixedStream& stream, error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}
template <class TeardownHandler>
void async_teardown(role_type role, utils_web::PrefixedStream& stream, TeardownHandler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
}  // namespace boost::beast

namespace utils_web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using utils_base::logger;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Completion of a spawned coroutine: whatever it threw ends it alone. Nothing
// may leave here, or it would leave the event loop's run as well.
void logSpawnFailure(std::exception_ptr error) noexcept {
  if (!error) return;
  try {
    logger.logWithTrace(utils_base::ERROR, "connection ended with an error", error);
  } catch (...) {
    // Out of memory for the log line too: the connection is gone all the same.
  }
}

// Reads go in pieces of this size at most; the read buffer holds a request
// head and one piece beyond it.
constexpr std::size_t kReadChunk = 16 * 1024;
// The first read of a request, usually all of it.
constexpr std::size_t kFirstRead = 4096;

RequestInfo requestInfo(http::request<http::string_body>& req, const std::string& remote_ip) {
  RequestInfo info;
  info.method = std::string(req.method_string());
  info.uri = std::string(req.target());
  const std::size_t question = info.uri.find('?');
  info.path = info.uri.substr(0, question);
  if (question != std::string::npos) info.query = info.uri.substr(question + 1);
  for (const auto& field : req) info.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  info.body = std::move(req.body());
  info.remote_ip = remote_ip;
  return info;
}

template <class Body>
void copyHeaders(http::response<Body>& res, const ResponseState& state) {
  for (const auto& [name, value] : state.headers) res.insert(name, value);
  if (res.find(http::field::content_type) == res.end() && state.status != 304 && state.status != 204) {
    res.set(http::field::content_type, "text/html; charset=UTF-8");
  }
}

struct WriteOutcome {
  beast::error_code ec;
  std::size_t written = 0;  // bytes, head included
};

// Writes a message piece by piece; each piece must go out within `progress`,
// so a client that keeps reading gets all of it however long that takes.
template <class Body>
asio::awaitable<WriteOutcome> writeMessage(beast::tcp_stream& stream, http::response<Body>& res,
                                           std::chrono::steady_clock::duration progress) {
  http::response_serializer<Body> serializer(res);
  WriteOutcome outcome;
  while (!serializer.is_done()) {
    stream.expires_after(progress);
    auto [ec, n] = co_await http::async_write_some(stream, serializer, kTuple);
    outcome.written += n;
    if (ec) {
      outcome.ec = ec;
      break;
    }
  }
  co_return outcome;
}

asio::awaitable<WriteOutcome> writeResponse(beast::tcp_stream& stream, ResponseState& state, unsigned version,
                                            bool keep_alive, std::chrono::steady_clock::duration progress) {
  const auto status = static_cast<http::status>(state.status);
  if (state.file) {
    beast::error_code ec;
    http::file_body::value_type file;
    beast::file opened;
    opened.native_handle(state.file->release());
    file.reset(std::move(opened), ec);
    if (ec) {
      // Gone between lookup and open.
      state = ResponseState::error(404, state.head_only);
    } else if (state.head_only) {
      http::response<http::empty_body> res{status, version};
      copyHeaders(res, state);
      res.content_length(file.size());
      res.keep_alive(keep_alive);
      co_return co_await writeMessage(stream, res, progress);
    } else {
      http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(file)),
                                          std::make_tuple(status, version)};
      copyHeaders(res, state);
      res.prepare_payload();
      res.keep_alive(keep_alive);
      co_return co_await writeMessage(stream, res, progress);
    }
  }
  http::response<http::string_body> res{static_cast<http::status>(state.status), version};
  copyHeaders(res, state);
  res.keep_alive(keep_alive);
  const bool bodiless = state.status == 304 || state.status == 204 || state.status < 200;
  if (!bodiless) {
    res.content_length(state.body.size());
    if (!state.head_only) res.body() = std::move(state.body);
  }
  co_return co_await writeMessage(stream, res, progress);
}

// An error page on a connection about to close (limits, malformed requests).
asio::awaitable<void> refuse(beast::tcp_stream& stream, int status) {
  ResponseState state = ResponseState::error(status, false);
  if ((co_await writeResponse(stream, state, 11, false, std::chrono::seconds(5))).ec) co_return;
  // Read and drop what the client is still sending for a moment: closing with
  // unread data makes the kernel reset the connection, and the client would
  // lose the answer.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, kFirstRead> scratch;
  for (std::size_t drained = 0; drained < 4 * 1024 * 1024;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (read_ec) break;
    drained += n;
  }
}

// A status to refuse a request with for its head alone, 0 when it may be read on.
int headerFault(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  std::vector<std::string_view> codings;
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
    codings.push_back(it->value());
  }
  if (int status = transferCodingFault(codings)) return status;
  // The parser's own reading of the field must agree, or the body would be
  // framed one way here and another way by the parser.
  if (!codings.empty() && !parser.chunked()) return 400;
  if (req.version() >= 11 && req.count(http::field::host) != 1) return 400;
  return 0;
}

// Where a request head ends, looked for as its bytes arrive: the head is
// parsed only once it is all there, so a client that sends it slowly holds
// no more than its bytes, and its size and number of lines are known first.
struct HeadScan {
  std::size_t line_searched = 0;  // bytes searched for the request line's end
  std::size_t head_searched = 0;  // bytes searched for the blank line
  bool line_ended = false;
  std::size_t length = 0;  // of the whole head, once it is there
  int refusal = 0;         // or the status to refuse it with
};

void scanHead(std::string_view data, HeadScan& scan, const ConnectionLimits& limits) {
  if (!scan.line_ended) {
    const std::size_t end = data.find("\r\n", scan.line_searched > 0 ? scan.line_searched - 1 : 0);
    if (end == std::string_view::npos) {
      scan.line_searched = data.size();
      // No line end in limit + 2 bytes: the line is longer than the limit.
      if (data.size() >= limits.request_line_limit + 2) scan.refusal = 414;
      return;
    }
    if (end > limits.request_line_limit) {
      scan.refusal = 414;
      return;
    }
    scan.line_ended = true;
  }
  const std::size_t blank = data.find("\r\n\r\n", scan.head_searched > 2 ? scan.head_searched - 3 : 0);
  if (blank == std::string_view::npos) {
    scan.head_searched = data.size();
    if (data.size() >= limits.header_limit) scan.refusal = 431;
    return;
  }
  scan.length = blank + 4;
  // The request line, one line per field, the blank line.
  const auto lines = static_cast<std::size_t>(std::count(data.begin(), data.begin() + scan.length, '\n'));
  if (scan.length > limits.header_limit || lines - 2 > limits.header_field_limit) scan.refusal = 431;
}

std::string_view bufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Shared by every warning that a flood of connections could repeat thousands
// of times a second: said at once, then at most once a minute, with how many
// times it came meanwhile.
class RareWarning {
 public:
  explicit RareWarning(int level = utils_base::WARNING) : level_(level) {}

  template <class MakeText>
  void note(MakeText make_text) {
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::minutes(1)) return;
    last_ = now;
    const std::size_t count = std::exchange(count_, 0);
    logger.log(level_, make_text(count));
  }

 private:
  int level_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::size_t count_ = 0;
};

// The end of a connection's coroutine: one that failed is logged with its
// trace, except that running out of memory, which comes to many connections
// at once, is summed up at most once a minute.
class ConnectionEndings {
 public:
  void ended(std::exception_ptr error) noexcept {
    if (!error) return;
    try {
      try {
        std::rethrow_exception(error);
      } catch (const std::bad_alloc&) {
        out_of_memory_.note(
            [](std::size_t count) { return "connections ended for lack of memory: " + std::to_string(count); });
        return;
      } catch (...) {
      }
      logSpawnFailure(error);
    } catch (...) {
      // Out of memory for the line too.
    }
  }

 private:
  RareWarning out_of_memory_{utils_base::ERROR};
};

// ---- WebSocket ----

// Incoming messages are read in pieces of this size and held in the body
// budget as they grow.
constexpr std::size_t kWebSocketReadPiece = 4096;

struct WebSocketConnection : std::enable_shared_from_this<WebSocketConnection> {
  WebSocketConnection(RequestDispatcher& dispatcher, beast::tcp_stream&& stream, const beast::flat_buffer& early,
                      std::shared_ptr<WebSocketHandler> handler_)
      : dispatcher(dispatcher),
        ws(std::move(stream)),
        outbox_ready(ws.get_executor()),
        outbox_drained(ws.get_executor()),
        handler(std::move(handler_)) {
    auto& buffer = ws.next_layer().buffer();
    buffer.commit(asio::buffer_copy(buffer.prepare(early.size()), early.data()));
  }

  void abort() {
    outbox->socketClosed();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    outbox_ready.notify();
    outbox_drained.notify();
  }

  // The close path: the hook runs and the client leaves the registry, once,
  // whether the client's close frame or the end of the connection comes first.
  void leaveRegistry() {
    if (left) return;
    left = true;
    try {
      dispatcher.webSocketClosed(*handler);
    } catch (...) {
      logger.exception("Uncaught exception in WebSocket close " + utils_base::logValue(handler->request_path()));
    }
  }

  RequestDispatcher& dispatcher;
  websocket::stream<PrefixedStream> ws;
  utils_base::AsyncEvent outbox_ready;    // a message was queued or the connection closes
  utils_base::AsyncEvent outbox_drained;  // the writer has sent everything queued
  std::shared_ptr<WebSocketOutbox> outbox;
  std::shared_ptr<WebSocketHandler> handler;
  std::array<char, kWebSocketReadPiece> piece;
  bool left = false;
};

asio::awaitable<void> writeWebSocketMessages(std::shared_ptr<WebSocketConnection> conn) {
  WebSocketOutbox& outbox = *conn->outbox;
  while (!outbox.closing) {
    if (outbox.messages.empty()) {
      conn->outbox_drained.notify();
      co_await conn->outbox_ready.wait();
      continue;
    }
    OutgoingText message = outbox.takeNext();
    conn->ws.text(true);
    auto [ec, n] = co_await conn->ws.async_write(asio::buffer(*message), kTuple);
    outbox.sent();
    message = {};
    if (ec) {
      conn->abort();
      break;
    }
  }
  conn->outbox_drained.notify();
}

// One whole incoming message into `message`, its bytes held in the body budget
// as they come. False when the connection ends; one that would take the
// budget over is dropped.
asio::awaitable<bool> readWebSocketMessage(Application& app, WebSocketConnection& conn, BodyBudget::Lease& lease,
                                           std::string& message) {
  do {
    auto [ec, n] = co_await conn.ws.async_read_some(asio::buffer(conn.piece), kTuple);
    if (ec) co_return false;
    if (!lease.resize(message.size() + n, app.limits.body_budget)) {
      logger.warning("WebSocket client " + utils_base::logValue(conn.handler->request_path()) +
                     " dropped: the bodies and messages being received would hold more than " +
                     std::to_string(app.limits.body_budget) + " bytes");
      conn.abort();
      co_return false;
    }
    message.append(conn.piece.data(), n);
  } while (!conn.ws.is_message_done());
  co_return true;
}

asio::awaitable<void> serveWebSocket(std::shared_ptr<Application> app, ConnectionTable::Entry& entry,
                                     beast::tcp_stream stream,
                                     const beast::flat_buffer& early, http::request<http::string_body> req,
                                     RequestInfo info, std::vector<std::string> args,
                                     std::map<std::string, std::string> kwargs,
                                     std::chrono::steady_clock::time_point started) {
  RequestDispatcher& dispatcher = app->dispatcher();
  auto outbox = std::make_shared<WebSocketOutbox>(info.path, app->websocket_output);
  auto conn = std::make_shared<WebSocketConnection>(dispatcher, std::move(stream), early,
                                                    std::make_shared<WebSocketHandler>(info.path, outbox));
  conn->outbox = outbox;
  // From the handshake on it waits on its client, for the next message or
  // for it to read what was sent, and may give way as any such connection.
  entry.setClose([weak = std::weak_ptr<WebSocketConnection>(conn)] {
    if (auto c = weak.lock()) c->abort();
  });
  entry.waiting();
  WebSocketHandler& handler = *conn->handler;
  if (!handler.check_origin(info.header("Origin").value_or(""))) {
    app->logRequest(403, info, std::chrono::steady_clock::now() - started);
    co_await refuse(conn->ws.next_layer().next_layer(), 403);
    co_return;
  }
  beast::get_lowest_layer(conn->ws).expires_never();
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.read_message_max(app->limits.websocket_message_limit);
  auto [accept_ec] = co_await conn->ws.async_accept(req, kTuple);
  if (accept_ec) co_return;
  req = {};
  app->logRequest(101, info, std::chrono::steady_clock::now() - started);

  std::weak_ptr<WebSocketConnection> weak = conn;
  outbox->wake = [weak] {
    if (auto c = weak.lock()) c->outbox_ready.notify();
  };
  outbox->abort = [weak] {
    if (auto c = weak.lock()) c->abort();
  };
  // The client's close frame ends the client at once: sends to it fail from
  // now on, and it leaves the registry while the closing handshake finishes.
  conn->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    auto c = weak.lock();
    if (!c) return;
    c->outbox->close();
    c->outbox_ready.notify();
    // Called inside the read, not in this coroutine: nothing may escape.
    try {
      asio::post(c->ws.get_executor(), [c] { c->leaveRegistry(); });
    } catch (...) {
      c->abort();
    }
  });
  asio::co_spawn(conn->ws.get_executor(), writeWebSocketMessages(conn), logSpawnFailure);

  try {
    dispatcher.webSocketOpened(conn->handler, args, kwargs);
  } catch (...) {
    logger.exception("Uncaught exception in WebSocket open " + utils_base::logValue(info.path));
    conn->abort();
  }
  while (!outbox->closing) {
    std::string message;
    BodyBudget::Lease lease(app->body_budget);
    if (!co_await readWebSocketMessage(*app, *conn, lease, message)) break;
    // A message came: among its address's connections, it is the last to give way.
    entry.serving();
    entry.waiting();
    try {
      dispatcher.webSocketMessage(handler, message, !conn->ws.got_text());
    } catch (...) {
      logger.exception("Uncaught exception in WebSocket message " + utils_base::logValue(info.path));
      conn->abort();
      break;
    }
    // One message at a time: its reply goes out before the next is read.
    while ((!outbox->messages.empty() || outbox->sending()) && !outbox->closing) {
      co_await conn->outbox_drained.wait();
    }
  }
  outbox->close();
  conn->outbox_ready.notify();
  conn->leaveRegistry();
  // `abort` stays: the budget may still have to end a write left on the wire.
  outbox->wake = nullptr;
}

// ---- HTTP ----

// Reads the body the parser's head announced, holding its bytes in the
// server's body budget. Returns the status to refuse the request with, 0 when
// the body is read, -1 when the client is gone. The parser runs here, not in a
// Beast read: an allocation that fails ends this coroutine, not the loop.
asio::awaitable<int> readBody(Application& app, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::string_body>& parser, BodyBudget::Lease& lease) {
  const ConnectionLimits& limits = app.limits;
  // A declared body's room is taken at once, before any of it is read; a
  // chunked body's grows as the chunks come.
  const auto length = parser.content_length();
  if (length && !lease.resize(static_cast<std::size_t>(*length), limits.body_budget)) co_return 503;
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!length && !lease.resize(parser.get().body().size(), limits.body_budget)) co_return 503;
      if (ec == http::error::body_limit) co_return 413;
      if (ec && ec != http::error::need_more) co_return 400;
      if (parser.is_done()) co_return 0;
      if (!ec && used > 0 && buffer.size() > 0) continue;
    }
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadChunk)), kTuple);
    // A body the client ended early is as malformed as a bad chunk.
    if (read_ec == asio::error::eof) co_return 400;
    if (read_ec) co_return -1;
    buffer.commit(n);
  }
}

asio::awaitable<void> serveConnection(std::shared_ptr<Application> app, tcp::socket socket,
                                      std::unique_ptr<ConnectionTable::Entry> admitted, std::string remote_ip) {
  const ConnectionLimits& limits = app->limits;
  // A local, so that it goes before `app` (and the table) when the frame is
  // destroyed with the loop.
  const std::unique_ptr<ConnectionTable::Entry> entry = std::move(admitted);
  beast::tcp_stream stream(std::move(socket));
  entry->setClose([&stream] {
    beast::error_code ignored;
    stream.socket().close(ignored);
  });
  // Room for the largest head and one read beyond it.
  beast::flat_buffer buffer(limits.header_limit + kReadChunk);
  beast::error_code ec;
  bool served_one = false;
  while (!entry->evicted()) {
    entry->waiting();
    if (buffer.size() == 0) {
      // What a large head left behind is not kept while the connection idles.
      if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
      // Waiting for the first byte of a request: a new connection gets the
      // request deadline, one that has completed a request the idle time.
      stream.expires_after(served_one ? limits.idle_timeout : limits.request_deadline);
      auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
      if (read_ec || entry->evicted()) break;
      buffer.commit(n);
    }
    const auto started = std::chrono::steady_clock::now();
    stream.expires_after(limits.request_deadline);
    HeadScan head;
    bool gone = false;
    for (;;) {
      scanHead(bufferText(buffer), head, limits);
      if (head.length > 0 || head.refusal) break;
      const std::size_t room = std::min(kReadChunk, buffer.max_size() - buffer.size());
      auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(room), kTuple);
      if (read_ec) {
        // A client that ends its half mid-head may still read the answer.
        if (read_ec == asio::error::eof) {
          head.refusal = 400;
        } else {
          gone = true;
        }
        break;
      }
      buffer.commit(n);
    }
    if (gone || entry->evicted()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    int refusal = head.refusal;
    if (!refusal) {
      buffer.consume(parser.put(asio::buffer(buffer.data().data(), head.length), ec));
      if (ec == http::error::body_limit) {  // a declared Content-Length over the limit
        refusal = 413;
      } else if (ec || !parser.is_header_done()) {
        refusal = 400;
      } else if (int fault = headerFault(parser)) {
        refusal = fault;
      } else if (parser.content_length() && *parser.content_length() > limits.body_limit) {
        refusal = 413;
      }
      if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
    }
    if (refusal) {
      co_await refuse(stream, refusal);
      break;
    }
    BodyBudget::Lease lease(app->body_budget);
    if (!parser.is_done()) {
      const int status = co_await readBody(*app, stream, buffer, parser, lease);
      if (status < 0 || entry->evicted()) break;
      if (status > 0) {
        co_await refuse(stream, status);
        break;
      }
    }
    if (entry->evicted()) break;
    entry->serving();
    http::request<http::string_body> req = parser.release();
    stream.expires_never();
    RequestInfo info = requestInfo(req, remote_ip);
    std::optional<RouteMatch> match = app->match(info.path);
    std::vector<std::string> args;
    std::map<std::string, std::string> kwargs;
    if (match) {
      for (const auto& arg : match->groups.args) args.push_back(percentDecode(arg, false));
      for (const auto& [key, value] : match->groups.kwargs) kwargs.emplace(key, percentDecode(value, false));
    }

    if (match && match->route->route.handler.kind == HandlerClass::Kind::WebSocket && websocket::is_upgrade(req)) {
      entry->setClose(nullptr);
      co_await serveWebSocket(app, *entry, std::move(stream), buffer, std::move(req), std::move(info), std::move(args),
                              std::move(kwargs), started);
      co_return;
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    // Its fields live on in `info`: not twice while the request is served.
    req = {};

    ResponseState response;
    std::optional<MainHandler> handler;
    if (!match) {
      response = ResponseState::error(404, info.method == "HEAD");
    } else {
      handler.emplace(app->handlerContext(), std::move(info), std::move(args), std::move(kwargs));
      co_await app->serve(*handler, *match);
      response = std::move(handler->response());
    }
    const RequestInfo& served = handler ? handler->request() : info;
    const int status = response.status;
    // The answer is the client's to read now: until it has, the connection
    // waits on its client and may give way.
    entry->waiting();
    const WriteOutcome outcome = co_await writeResponse(stream, response, version, keep_alive, limits.request_deadline);
    app->logRequest(status, served, std::chrono::steady_clock::now() - started);
    if (entry->evicted()) break;
    if (outcome.ec) {
      logger.warning("response cut short after " + std::to_string(outcome.written) + " bytes: " +
                     std::to_string(status) + " " + requestSummary(served) + ": " + outcome.ec.message());
      break;
    }
    if (!keep_alive) break;
    served_one = true;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// A connection over the cap with no waiting one to give way: 503, then closed.
asio::awaitable<void> refuseConnection(tcp::socket socket, std::shared_ptr<std::size_t> refusing) {
  // Counted out however the refusal ends.
  const std::shared_ptr<void> counted_out(nullptr, [refusing](void*) { --*refusing; });
  beast::tcp_stream stream(std::move(socket));
  co_await refuse(stream, 503);
}

// At most this many refusals are under way at once; beyond them a
// connection over the cap is closed without an answer.
constexpr std::size_t kMaxRefusing = 16;

// How the listener sees its connections: admits or refuses each newcomer and
// says, rarely, why newcomers are refused or older connections give way.
class Admissions {
 public:
  explicit Admissions(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  // Starts serving `socket`, or refuses it; may throw (out of memory), which
  // ends this connection only.
  void admit(tcp::socket socket, const asio::any_io_executor& executor) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    const ConnectionTable::Address address = clientAddressKey(remote.address());
    const ConnectionLimits& limits = app_->limits;
    const ConnectionTable::Room room = app_->connections.makeRoom(address, limits.max_connections, limits.perAddressCap());
    if (room.admission != ConnectionTable::Admission::Admitted) {
      refuse(std::move(socket), room.admission, address, executor);
      return;
    }
    if (room.gave_way) {
      gave_way_.note([&](std::size_t count) {
        return "connections closed to admit newcomers: " + std::to_string(count) +
               " waiting on their clients (the last from " + clientAddressText(*room.gave_way) + ")";
      });
    }
    auto entry = std::make_unique<ConnectionTable::Entry>(app_->connections, address);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(executor,
                   serveConnection(app_, std::move(socket), std::move(entry), remote.address().to_string()),
                   [endings = endings_](std::exception_ptr error) { endings->ended(error); });
  }

  // Called while the failure is being handled.
  void failed() noexcept {
    try {
      std::string what = "unknown error";
      try {
        throw;
      } catch (const std::exception& error) {
        what = error.what();
      } catch (...) {
      }
      failed_.note([&](std::size_t count) {
        return "accepting a connection failed (" + std::to_string(count) + " times): " + what;
      });
    } catch (...) {
      // Out of memory for the line too.
    }
  }

 private:
  void refuse(tcp::socket socket, ConnectionTable::Admission why, const ConnectionTable::Address& address,
              const asio::any_io_executor& executor) {
    const ConnectionLimits& limits = app_->limits;
    if (why == ConnectionTable::Admission::TableFull) {
      table_full_.note([&](std::size_t count) {
        return "connections refused: all " + std::to_string(limits.max_connections) + " busy (" +
               std::to_string(count) + " refused)";
      });
    } else {
      address_full_.note([&](std::size_t count) {
        return "connections refused from " + clientAddressText(address) + ": all its " +
               std::to_string(limits.perAddressCap()) + " places busy (" + std::to_string(count) + " refused)";
      });
    }
    if (*refusing_ < kMaxRefusing) {
      ++*refusing_;
      asio::co_spawn(executor, refuseConnection(std::move(socket), refusing_), logSpawnFailure);
    }
  }

  std::shared_ptr<Application> app_;
  std::shared_ptr<std::size_t> refusing_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<ConnectionEndings> endings_ = std::make_shared<ConnectionEndings>();
  RareWarning table_full_;
  RareWarning address_full_;
  RareWarning gave_way_;
  RareWarning failed_;
};

// Accepts for as long as the listening socket is open. A failure with one
// newcomer (out of descriptors, out of memory) ends that newcomer only, and
// accepting pauses a moment before it goes on.
asio::awaitable<void> acceptConnections(std::shared_ptr<Application> app, std::shared_ptr<tcp::acceptor> acceptor) {
  Admissions admissions(app);
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    bool pausing = false;
    try {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        pausing = true;
      } else {
        admissions.admit(std::move(socket), acceptor->get_executor());
      }
    } catch (...) {
      admissions.failed();
      pausing = true;
    }
    if (!pausing) continue;
    try {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
    } catch (...) {
      // Not even the pause could be set up: wait here, briefly, rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

void Application::listen(asio::io_context& ioc, const std::string& address, int port) {
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint endpoint;
  if (address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this host: every IPv4 interface instead.
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acceptor->open(endpoint.protocol());
    } else {
      acceptor->set_option(asio::ip::v6_only(false));
    }
  } else {
    endpoint = tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
  }
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  bound_port_ = acceptor->local_endpoint().port();
  limits.max_connections = std::min(limits.max_connections, connectionCapFromLimit());
  asio::co_spawn(ioc, acceptConnections(shared_from_this(), acceptor), logSpawnFailure);
}

}  // namespace utils_web
