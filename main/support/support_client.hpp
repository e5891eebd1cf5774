#pragma once
// JSON requests to the support server.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/support/support_session.hpp"

namespace kiv_daemon {

// A request's own fields, by name and in the order they are sent.
using KeywordArgs = std::vector<std::pair<std::string, std::string>>;

class SupportClient {
 public:
  // `baseUrl` is the support server's base URL (https, no "/" at the end).
  SupportClient(HttpSession& session, std::string baseUrl)
      : session(session), TECH_SUPPORT_SERVER(std::move(baseUrl)) {}

  // POSTs {"requestId": n, "timestamp": ms, <kwargs>...} to base + "/" + path
  // and returns the decoded JSON answer. Returns none without a log record
  // for an empty body or null, and none with an error record (text and trace)
  // for every failure: transfer, status outside 200..299, content type,
  // charset, JSON. Logs the exchange at debug level, never the "password"
  // field. Cancellation of the awaiting coroutine passes through.
  boost::asio::awaitable<std::optional<nlohmann::json>> _webRequest(std::string path, KeywordArgs kwargs);

  HttpSession& session;
  const std::string TECH_SUPPORT_SERVER;
  // Taken and advanced before the first wait of each call, so concurrent
  // calls get distinct numbers in the order they start; failures use theirs up.
  std::uint64_t requestId = 0;
};

// The one-line body text of a request numbered `id` at `timestamp`: fields
// named "requestId" or "timestamp" replace that member's value in place.
std::string buildRequestBody(std::uint64_t id, std::int64_t timestamp, const KeywordArgs& kwargs);

}  // namespace kiv_daemon
