/*
 * Routes HTTP requests of a web application to handlers and writes access log lines. When settings
 * hold a text static_path, the constructor puts the framework's static routes in front, then
 * compiles the pattern of each route in order. match returns the first route whose pattern
 * matches, together with its captured groups. serve runs the handler kind of the matched route,
 * turns an HTTPError into an error response and any other exception into a 500, and finishes the
 * response if nothing else did. requestSummary escapes and shortens request text for the log.
 */
#include "utils_web/application.hpp"

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/static_file_handler.hpp"

namespace utils_web {
namespace {

using utils_base::logger;

// The framework's own routes from the static folder, tried before all others.
std::vector<Route> frameworkStaticRoutes(const std::string& static_path) {
  const HandlerClass handler = HandlerClass::staticFileHandler();
  // Each pattern captures the file under the group name path, which pathGroup reads.
  return {
      Route{"/static/(?P<path>.*)$", handler, static_path, std::nullopt},
      Route{"/(?P<path>favicon\\.ico)$", handler, static_path, std::nullopt},
      Route{"/(?P<path>robots\\.txt)$", handler, static_path, std::nullopt},
  };
}

// The methods a route serves, for the Allow header of a 405.
const char* allowedMethods(HandlerClass::Kind kind) {
  // Static routes answer only GET and HEAD; every other kind is listed as GET, POST.
  return kind == HandlerClass::Kind::Static ? "GET, HEAD" : "GET, POST";
}

std::string textSetting(const nlohmann::ordered_json& settings, const char* key) {
  auto it = settings.find(key);
  // A missing key or a value that is not text gives the empty text rather than an exception.
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string pathGroup(const PathGroups& groups) {
  // A named group "path" comes first, then the first positional group, else the empty text; e.g.
  // "/static/css/a.css" gives "css/a.css".
  if (auto it = groups.kwargs.find("path"); it != groups.kwargs.end()) return it->second;
  return groups.args.empty() ? std::string() : groups.args.front();
}

}  // namespace

// context_ reads settings_ because the parameter settings has already been moved into it. Members
// start in declaration order, so settings_ must come before context_ in the class.
Application::Application(std::vector<Route> routes, nlohmann::ordered_json settings, std::string appname,
                         RequestDispatcher& dispatcher)
    : settings_(std::move(settings)),
      context_(std::move(appname), textSetting(settings_, "cookie_secret"), textSetting(settings_, "template_path"),
               limits),
      dispatcher_(&dispatcher) {
  // The framework's routes go first, so they win over any application route whose pattern also
  // matches.
  if (settings_.contains("static_path") && settings_["static_path"].is_string()) {
    std::vector<Route> own = frameworkStaticRoutes(settings_["static_path"].get<std::string>());
    routes.insert(routes.begin(), own.begin(), own.end());
  }
  routes_.reserve(routes.size());
  for (auto& route : routes) {
    // Each pattern is compiled once here rather than on every request.
    RoutePattern pattern(route.pattern);
    routes_.push_back(CompiledRoute{std::move(pattern), std::move(route)});
  }
}

Application::~Application() = default;

// Routes are tried in order and the first match wins; found.groups holds what that pattern
// captured.
std::optional<RouteMatch> Application::match(std::string_view path) const {
  RouteMatch found;
  for (const auto& route : routes_) {
    if (route.pattern.match(path, found.groups)) {
      found.route = &route;
      return found;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<void> Application::serve(MainHandler& handler, const RouteMatch& match) {
  // match.route points into routes_, so it stays valid as long as the Application does.
  const Route& route = match.route->route;
  const std::string& method = handler.request().method;
  try {
    switch (route.handler.kind) {
      case HandlerClass::Kind::Main:
        co_await dispatcher_->dispatchRequest(handler);
        break;
      case HandlerClass::Kind::Static: {
        // Other methods get a 405, and the catch below adds the matching Allow header.
        if (method != "GET" && method != "HEAD") throw HTTPError(405);
        StaticTarget target{route.path, pathGroup(match.groups), route.default_filename};
        // A handler class may bring its own serve coroutine; without one, serveStaticFile is used.
        if (route.handler.serve) {
          co_await route.handler.serve(handler, target);
        } else {
          serveStaticFile(handler, target);
        }
        break;
      }
      case HandlerClass::Kind::WebSocket:
        throw HTTPError(400, "Can \"Upgrade\" only to \"WebSocket\".");
    }
  } catch (const HTTPError& e) {
    if (!e.log_message().empty()) {
      // Handlers shorten the values they put into the text; this bounds a text that came whole.
      logger.warning(std::to_string(e.status_code()) + " " + requestSummary(handler.request()) + ": " +
                     utils_base::logValue(e.log_message(), utils_base::kLogTextBytes));
    }
    // A finished response is not overwritten; the error is then only logged.
    if (!handler.finished()) {
      handler.send_error(e.status_code());
      if (e.status_code() == 405) handler.response().headers.emplace_back("Allow", allowedMethods(route.handler.kind));
    }
  } catch (...) {
    // Any other exception is logged with its request and answered with a 500 if still possible.
    logger.exception("Uncaught exception " + requestSummary(handler.request()));
    if (!handler.finished()) handler.send_error(500);
  }
  // Whatever happened, the response ends finished, even when the handler left it open.
  if (!handler.finished()) handler.finish();
}

void Application::logRequest(int status, const RequestInfo& request, std::chrono::steady_clock::duration took) const {
  utils_base::Logger& access = utils_base::getLoggerByName(kAccessLogName);
  // Below 400 logs at INFO, 400 to 499 at WARNING, 500 and above at ERROR; e.g. a 404 logs at
  // WARNING.
  const int level = status < 400 ? utils_base::INFO : status < 500 ? utils_base::WARNING : utils_base::ERROR;
  // Returns before any text is formatted when that level is off.
  if (!access.isEnabledFor(level)) return;
  char ms[32];
  // Milliseconds with two decimals; e.g. 1.5 ms becomes "1.50ms".
  std::snprintf(ms, sizeof ms, "%.2fms", std::chrono::duration<double, std::milli>(took).count());
  access.log(level, std::to_string(status) + " " + requestSummary(request) + " " + ms);
}

// Request text goes into log lines escaped, as a line break in it would start
// a record of its own, and shortened, so that one request cannot write more log than it sent.
std::string requestSummary(const RequestInfo& request) {
  return utils_base::logValue(request.method) + " " + utils_base::logValue(request.uri) + " (" +
         utils_base::logValue(request.remote_ip) + ")";
}

std::string errorPage(int status) {
  // The same status text serves as both the title and the body.
  const std::string title = std::to_string(status) + ": " + reasonPhrase(status);
  return "<html><title>" + title + "</title><body>" + title + "</body></html>";
}

}  // namespace utils_web
