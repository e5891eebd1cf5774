#pragma once
// Routes of a web application and the arguments of `SimpleWebServer::run`.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace boost::asio {
class io_context;
}

namespace utils_web {

class MainHandler;

// Where the path group of a static route points.
struct StaticTarget {
  std::string root;                             // the folder served
  std::string path;                             // the route's `path` group as received (percent-encoded)
  std::optional<std::string> default_filename;  // served for a folder
};

// A handler class of a route: the request-handler, the WebSocket-handler or a
// static-file handler (the built-in one when `serve` is empty).
struct HandlerClass {
  enum class Kind { Main, WebSocket, Static };
  Kind kind = Kind::Main;
  std::string name;  // text form in log lines
  std::function<boost::asio::awaitable<void>(MainHandler&, const StaticTarget&)> serve;

  static HandlerClass mainHandler();
  static HandlerClass webSocketHandler();
  static HandlerClass staticFileHandler();
};

// A route: a pattern that must match the whole request path, the handler class,
// and for static routes the folder (`path`) and an optional default file name.
// Patterns are regular expressions (Boost.Regex, Perl syntax; named groups as
// "(?P<path>...)"), "A|A/" and "prefix(?P<path>.*)$" shapes are matched without one.
struct Route {
  std::string pattern;
  HandlerClass handler = HandlerClass::mainHandler();
  std::string path;
  std::optional<std::string> default_filename;

  std::string text() const;
};

// Arguments of `run`. `io_context` is the event loop to serve on: the caller's
// own (the daemon passes its loop); when null, the server makes one of its own
// and keeps it. `cookie_secret` has no default: `run` without one fails with
// ValueError. Keyword options other than the named ones go in `other_settings`.
struct RunOptions {
  int port = 0;
  bool autoreload = false;
  bool blocking = true;
  std::vector<Route> addition_handlers;
  std::optional<std::string> rootpath;
  std::string staticpath = "static";
  std::string default_filename = "index.html";
  boost::asio::io_context* io_context = nullptr;
  // keyword options
  std::optional<std::string> tempalte_path;
  std::optional<HandlerClass> static_handler_class;
  std::string listen_address;  // empty: every interface
  std::optional<std::string> cookie_secret;
  std::optional<std::string> template_path;
  nlohmann::ordered_json other_settings = nlohmann::ordered_json::object();
};

}  // namespace utils_web
