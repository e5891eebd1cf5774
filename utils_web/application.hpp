#pragma once
// The application object that `run` builds: the route table tried in order,
// the settings, the template cache and the listening sockets. It reaches the
// server through `_server`.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils_web/body_budget.hpp"
#include "utils_web/connection_table.hpp"
#include "utils_web/route_pattern.hpp"
#include "utils_web/server.hpp"
#include "utils_web/templates.hpp"

namespace boost::asio {
class io_context;
}

namespace utils_web {

// Limits on what a client may send, and how long it may take.
struct ConnectionLimits {
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::size_t websocket_message_limit = 1024 * 1024;
  // A new connection's first byte, and the rest of any request once its first
  // byte came, must arrive within this; an answer must make progress within it.
  std::chrono::seconds request_deadline{30};
  // How long a connection that has completed a request may wait for the next.
  std::chrono::seconds idle_timeout{300};
  // Open connections at most; 0 until `listen` derives it from the open-files limit.
  std::size_t max_connections = 0;
  // Bytes of request bodies held at once by all connections together.
  std::size_t body_budget = 32 * 1024 * 1024;
};

struct CompiledRoute {
  RoutePattern pattern;
  Route route;
};

struct RouteMatch {
  const CompiledRoute* route = nullptr;
  PathGroups groups;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  Application(std::vector<Route> routes, nlohmann::ordered_json settings);
  ~Application();

  SimpleWebServer* _server = nullptr;
  const nlohmann::ordered_json& settings() const { return settings_; }
  const std::vector<CompiledRoute>& routes() const { return routes_; }
  ConnectionLimits limits;
  ConnectionTable connections;
  BodyBudget body_budget;

  // The first route whose pattern matches the whole path.
  std::optional<RouteMatch> match(std::string_view path) const;

  // Answers a request on a handler or static route (WebSocket routes belong to
  // the connection): dispatch, 405, errors turned into pages.
  boost::asio::awaitable<void> serve(MainHandler& handler, const RouteMatch& match);

  // One access record for a finished request, at info below 400, warning below 500, else error.
  void logRequest(int status, const RequestInfo& request, std::chrono::steady_clock::duration took) const;

  std::string renderTemplate(const std::string& name, const nlohmann::json& values);
  // The secret of signed cookies; ValueError when the settings hold none.
  const std::string& cookieSecret() const;

  // Opens a listening socket on `address` ("" for every interface) and `port`
  // served on `ioc`; throws std::system_error when that fails.
  void listen(boost::asio::io_context& ioc, const std::string& address, int port);
  // The port actually bound by the last listen (useful with port 0).
  int boundPort() const { return bound_port_; }

 private:
  std::vector<CompiledRoute> routes_;
  nlohmann::ordered_json settings_;
  std::string cookie_secret_;
  TemplateCache templates_;
  int bound_port_ = 0;
};

// "GET /path?query (ip)" for log lines, control characters escaped.
std::string requestSummary(const RequestInfo& request);

// The plain standard page for an error status: "<code>: <reason>".
std::string errorPage(int status);

// The name of the access-log channel below the root logger.
inline constexpr const char* kAccessLogName = "utils_web.access";

}  // namespace utils_web
