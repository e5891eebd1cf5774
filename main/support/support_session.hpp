#pragma once
// The process's one HTTP client session for the support server.
//
// libcurl's multi interface runs on the caller's io_context: curl tells us
// which sockets to watch and when to wake it, Asio does the waiting, so the
// event loop keeps serving other work while requests are in flight. No thread
// is started. Every request of the session shares its connections (kept open
// and reused) and its in-memory cookie store, follows at most 9 redirects,
// verifies the server's certificate and host name, ignores proxy variables of
// the environment, decodes gzip and deflate bodies and must end, body included,
// within the total time-out.
//
// The session must be destroyed before its io_context; requests still waiting
// then are detached from curl and their coroutines never resume.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/support/http_errors.hpp"

namespace kiv_daemon {

struct HttpSessionOptions {
  // PEM bundle of the authorities that may sign the server's certificate;
  // none: the system's trusted authorities. Verification is never switched off.
  std::optional<std::string> caFile;
  // From the start of a request to the end of its answer's body.
  std::chrono::milliseconds totalTimeout{std::chrono::seconds(300)};
  std::string userAgent = "kiv_daemon/1.0";
  // The pool: at most this many connections open at once (further requests
  // wait for one to come free), and an idle one is not reused, but closed,
  // once it has been idle this long. A flood of logins then costs a few
  // connections, not one each.
  long maxConnections = 8;
  std::chrono::seconds maxIdle{60};
};

// A whole answer, read into memory.
struct HttpAnswer {
  long status = 0;
  // The final answer's header fields in the order received (those of
  // redirects that were followed are dropped).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name (compared case-insensitively), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Where a streamed body goes. Both run on the event loop inside the session's
// processing and must not start or await other requests themselves; what they
// throw stops the transfer and comes out of the awaiting call unchanged.
struct PieceSink {
  // Once per request with the final status: before the first piece, or at
  // the end when the body is empty. May be left empty.
  std::function<void(long status)> onStatus;
  // Each piece of the decoded body, in order, never empty.
  std::function<void(std::string_view piece)> onPiece;
};

class HttpSession {
 public:
  // Largest piece handed to a PieceSink by default.
  static constexpr std::size_t kMaxPieceBytes = 16384;
  // Largest answer that postJson reads into memory.
  static constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

  explicit HttpSession(boost::asio::io_context& io, HttpSessionOptions options = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // POST with `jsonBody` as "application/json"; returns the final answer,
  // whatever its status. Throws TransferError when the transfer fails, and
  // boost::system::system_error(operation_aborted) when the awaiting
  // coroutine is cancelled (the request is then dropped at once).
  boost::asio::awaitable<HttpAnswer> postJson(std::string url, std::string jsonBody);

  // GET whose body goes to `sink` in pieces of at most `maxPiece` bytes as it
  // arrives; returns the final status once the whole body has been handed
  // over. Throws as postJson does, and also when the connection closes before
  // the announced length has arrived.
  boost::asio::awaitable<long> getInPieces(std::string url, PieceSink sink,
                                           std::size_t maxPiece = kMaxPieceBytes);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv_daemon
