/*
 * Builds the three fixed handler classes, each with an empty `serve`, and renders a route as log
 * text; only static routes show their folder and default file, as in "(/js/(?P<path>.*)$,
 * utils_web.StaticFileHandler, {path: /srv/js})".
 */
#include "utils_web/routes.hpp"

namespace utils_web {

HandlerClass HandlerClass::mainHandler() { return {Kind::Main, "SimpleWebServer.MainHandler", {}}; }
HandlerClass HandlerClass::webSocketHandler() { return {Kind::WebSocket, "SimpleWebServer.WebSocketHandler", {}}; }
HandlerClass HandlerClass::staticFileHandler() { return {Kind::Static, "utils_web.StaticFileHandler", {}}; }

std::string Route::text() const {
  std::string text = "(" + pattern + ", " + handler.name;
  if (handler.kind == HandlerClass::Kind::Static) {
    text += ", {path: " + path;
    if (default_filename) text += ", default_filename: " + *default_filename;
    text += "}";
  }
  return text + ")";
}

}  // namespace utils_web
