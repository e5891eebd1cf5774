#pragma once
// The application object that `run` builds: the route table tried in order,
// the settings, the handlers' context and the listening sockets. It hands
// requests and WebSocket events to its dispatcher and knows nothing else of
// the server.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils_web/body_budget.hpp"
#include "utils_web/connection_limits.hpp"
#include "utils_web/connection_table.hpp"
#include "utils_web/handler_context.hpp"
#include "utils_web/request_dispatcher.hpp"
#include "utils_web/request_handler.hpp"
#include "utils_web/route_pattern.hpp"
#include "utils_web/routes.hpp"
#include "utils_web/websocket_outbox.hpp"

namespace boost::asio {
class io_context;
}

namespace utils_web {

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
  // `dispatcher` must outlive the application and every connection it serves.
  Application(std::vector<Route> routes, nlohmann::ordered_json settings, std::string appname,
              RequestDispatcher& dispatcher);
  ~Application();

  const nlohmann::ordered_json& settings() const { return settings_; }
  const std::vector<CompiledRoute>& routes() const { return routes_; }
  ConnectionLimits limits;
  ConnectionTable connections;
  BodyBudget body_budget;
  // What waits to be sent to all WebSocket clients together.
  std::shared_ptr<WebSocketOutputBudget> websocket_output =
      std::make_shared<WebSocketOutputBudget>(kWebSocketOutputBudget);

  // The first route whose pattern matches the whole path.
  std::optional<RouteMatch> match(std::string_view path) const;

  // Answers a request on a handler or static route (WebSocket routes belong to
  // the connection): dispatch, 405, errors turned into pages.
  boost::asio::awaitable<void> serve(MainHandler& handler, const RouteMatch& match);

  // One access record for a finished request, at info below 400, warning below 500, else error.
  void logRequest(int status, const RequestInfo& request, std::chrono::steady_clock::duration took) const;

  // What each request handler gets of the application.
  HandlerContext& handlerContext() { return context_; }
  RequestDispatcher& dispatcher() const { return *dispatcher_; }

  // Opens a listening socket on `address` ("" for every interface) and `port`
  // served on `ioc`; throws std::system_error when that fails.
  void listen(boost::asio::io_context& ioc, const std::string& address, int port);
  // The port actually bound by the last listen (useful with port 0).
  int boundPort() const { return bound_port_; }

 private:
  std::vector<CompiledRoute> routes_;
  nlohmann::ordered_json settings_;
  HandlerContext context_;
  RequestDispatcher* dispatcher_;
  int bound_port_ = 0;
};

// "GET /path?query (ip)" for log lines, each part shortened and escaped (utils_base::logValue).
std::string requestSummary(const RequestInfo& request);

// The plain standard page for an error status: "<code>: <reason>".
std::string errorPage(int status);

// The name of the access-log channel below the root logger.
inline constexpr const char* kAccessLogName = "utils_web.access";

}  // namespace utils_web
