#pragma once
// Requests to the support server: JSON requests and the download of install
// scripts.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/support/support_session.hpp"

namespace kiv_daemon {

// A request's own fields, by name and in the order they are sent.
using KeywordArgs = std::vector<std::pair<std::string, std::string>>;

// Where a downloaded body goes: its pieces in order, then finish() once the
// whole body has arrived. Either may throw; the download then counts as failed.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual void append(std::string_view piece) = 0;
  virtual void finish() = 0;
};

class SupportClient {
 public:
  // `TECH_SUPPORT_SERVER` is the support server's base URL (https, no "/" at the end).
  SupportClient(HttpSession& session, std::string TECH_SUPPORT_SERVER)
      : session_(session), TECH_SUPPORT_SERVER_(std::move(TECH_SUPPORT_SERVER)) {}

  // POSTs {"requestId": n, "timestamp": ms, <kwargs>...} to base + "/" + path
  // and returns the decoded JSON answer. Returns none without a log record
  // for an empty body or null, and none with an error record (text and trace)
  // for every failure: transfer, status outside 200..299, content type,
  // charset, JSON. Logs the exchange at debug level, never the "password"
  // field. Cancellation of the awaiting coroutine passes through.
  boost::asio::awaitable<std::optional<nlohmann::json>> _webRequest(std::string path, KeywordArgs kwargs);

  // GETs the install script of `package` for the host `identity` (both
  // URL-encoded into "/daemon/getKIV?identity=...&package=..."), logging
  // "prepare install " with the address first, and streams the body into
  // `sink` in pieces of at most HttpSession::kMaxPieceBytes. True once the
  // whole body arrived under a success status and `sink` finished; false,
  // after an error record with the trace, for any failure on the way
  // (including the sink's). Cancellation passes through.
  boost::asio::awaitable<bool> downloadInstallScript(const std::string& identity, const std::string& package,
                                                     DownloadSink& sink);

  // Taken and advanced before the first wait of each call, so concurrent
  // calls get distinct numbers in the order they start; failures use theirs up.
  std::uint64_t requestId = 0;

 private:
  HttpSession& session_;
  const std::string TECH_SUPPORT_SERVER_;
};

// The one-line body text of a request numbered `id` at `timestamp`: fields
// named "requestId" or "timestamp" replace that member's value in place.
std::string buildRequestBody(std::uint64_t id, std::int64_t timestamp, const KeywordArgs& kwargs);

}  // namespace kiv_daemon
