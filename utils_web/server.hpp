#pragma once
// SimpleWebServer: the base class of a web interface. A subclass registers
// handler methods under names that spell URL paths; `run` turns the names into
// routes, serves them over HTTP/1.1 and WebSocket on the caller's io_context,
// and dispatches each request to the method named after its path.
//
//   class MyWebServer : public utils_web::SimpleWebServer {
//    public:
//     MyWebServer() : SimpleWebServer("kiv_daemon") {
//       addHandler("onWebGet", &MyWebServer::statusPage);        // plain override of the default
//       addHandler("onWebGet_login", &MyWebServer::loginPage);   // coroutine
//       addWebSocketHandler("onWebSocketMessage_chat", {.required = {"text"}}, &MyWebServer::chat);
//     }
//     void statusPage(MainHandler& handler);
//     boost::asio::awaitable<void> loginPage(MainHandler& handler);
//     nlohmann::json chat(WebSocketHandler& handler, const nlohmann::json& members);
//   };
//
//   MyWebServer server;
//   server.run({.port = 8010, .blocking = false, .io_context = &ioc, .cookie_secret = secret});
//
// Everything runs on the one io_context given to `run` (RunOptions::io_context);
// nothing here is thread-safe. The server object must outlive that io_context's
// handlers: the daemon keeps both for the life of the process.
//
// Limits on every connection: a new connection's first byte, and then the whole
// request, must each arrive within 30 s; a connection that has completed a
// request may idle 5 min before the next; each piece of an answer must go out
// within 30 s. A request line over 8 KiB gets 414, headers over 8 KiB 431,
// bodies over 1 MiB 413, and a body that would take the bodies held at once
// over 32 MiB 503. Open connections are capped below the open-files limit: at
// the cap the longest-idle connection gives way to a newcomer, or the
// newcomer gets 503 when none is idle. A WebSocket message over 1 MiB, or
// nested deeper than 64 levels, closes its connection.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils_base/errors.hpp"
#include "utils_web/http_error.hpp"
#include "utils_web/request_handler.hpp"
#include "utils_web/websocket_handler.hpp"
#include "utils_web/websocket_message.hpp"

namespace boost::asio {
class io_context;
}

namespace utils_web {

class Application;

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

// The ordered set of connected WebSocket clients, in the order they connected.
class WebSocketClients {
 public:
  void add(const std::shared_ptr<WebSocketHandler>& client);
  // LookupError when the client is not registered.
  void remove(const WebSocketHandler& client);
  bool contains(const WebSocketHandler& client) const;
  std::size_t size() const { return clients_.size(); }
  auto begin() const { return clients_.begin(); }
  auto end() const { return clients_.end(); }

 private:
  std::vector<std::shared_ptr<WebSocketHandler>> clients_;
};

class SimpleWebServer {
 public:
  using MainHandler = utils_web::MainHandler;
  using WebSocketHandler = utils_web::WebSocketHandler;
  using PlainMethod = std::function<void(MainHandler&)>;
  using AsyncMethod = std::function<boost::asio::awaitable<void>(MainHandler&)>;
  using HttpMethod = std::variant<PlainMethod, AsyncMethod>;
  // Result: null for no reply, a text sent unchanged, an object sent as JSON;
  // anything else aborts the connection.
  using WebSocketMethod = std::function<nlohmann::json(WebSocketHandler&, const nlohmann::json& members)>;

  // An empty `appname` is derived from the program path (/usr/bin/panel.run -> panel).
  explicit SimpleWebServer(std::string appname = "");
  virtual ~SimpleWebServer();
  SimpleWebServer(const SimpleWebServer&) = delete;
  SimpleWebServer& operator=(const SimpleWebServer&) = delete;

  // Hook, empty here; called once by this constructor. A C++ base constructor
  // cannot reach a subclass override, so subclasses set up in their own constructor.
  virtual void _init() {}

  // Default GET handler: does nothing, the answer is 200 with an empty body.
  boost::asio::awaitable<void> onWebGet(MainHandler& handler);
  // GET dispatch: the method named after the request path, else `onWebGet` with a warning.
  virtual boost::asio::awaitable<void> _onWebGet(MainHandler& handler);
  // Default POST handler: NotImplementedError (the client gets 500).
  boost::asio::awaitable<void> onWebPost(MainHandler& handler);
  virtual boost::asio::awaitable<void> _onWebPost(MainHandler& handler);

  // Default WebSocket message handler: NotImplementedError. An override returns
  // the value to send under "data", null for an empty object.
  virtual nlohmann::json onWebSocketMessage(WebSocketHandler& handler, const nlohmann::json& members);
  // Decodes a text message as a JSON object and calls the method named after the
  // connection's path; queues the reply. Throws on any failure (the connection aborts).
  virtual void _onWebSocketMessage(WebSocketHandler& handler, const std::string& message, bool binary);
  // `args` and `kwargs` are the route's positional and named path groups, percent-decoded.
  virtual void onWebSocketOpen(WebSocketHandler& /*handler*/, const std::vector<std::string>& /*args*/,
                               const std::map<std::string, std::string>& /*kwargs*/) {}
  virtual void _onWebSocketOpen(const std::shared_ptr<WebSocketHandler>& handler, const std::vector<std::string>& args = {},
                                const std::map<std::string, std::string>& kwargs = {});
  virtual void onWebSocketClose(WebSocketHandler& /*handler*/) {}
  virtual void _onWebSocketClose(WebSocketHandler& handler);
  // Sends `message` (a JSON object, else AssertionError before any send) to every
  // client, or to those whose path key equals `path`, in registry order, without
  // waiting. A closed client on the way throws WebSocketClosedError; later ones get nothing.
  void _broadcastWebSocketMessage(const nlohmann::json& message, std::string_view path = "");
  void _broadcastWebSocketNotify(const nlohmann::json& notify, std::string_view path = "");

  // Builds routes and settings, listens, and with `blocking` drives the loop
  // until `close` or SIGINT ("ctrl+c detect"). Throws ValueError without a
  // cookie secret, std::system_error when the port cannot be listened on.
  void run(const RunOptions& options);
  // Stops the loop that `run` serves on; closes nothing.
  void close();

  // Looks up the handler table (used by the dispatch and the route builder).
  const HttpMethod* findHttpMethod(const std::string& name) const;
  const std::map<std::string, HttpMethod>& httpMethods() const { return http_methods_; }
  const std::map<std::string, std::pair<WebSocketMembers, WebSocketMethod>>& webSocketMethods() const {
    return websocket_methods_;
  }
  Application* application() const { return _application.get(); }
  const nlohmann::ordered_json& settings() const;

  std::string _appname;
  std::string _tmppath;
  WebSocketClients _websocket_clients;
  std::shared_ptr<Application> _application;

 protected:
  // Registers a handler method: "onWebGet" / "onWebPost" (replacing the
  // default) or "onWebGet_<path>" / "onWebPost_<path>" with "_" for "/".
  // Throws ValueError for any other name.
  void addHandler(const std::string& name, HttpMethod method);
  template <class Self>
  void addHandler(const std::string& name, void (Self::*method)(MainHandler&)) {
    addHandler(name, HttpMethod(PlainMethod([this, method](MainHandler& h) { (static_cast<Self*>(this)->*method)(h); })));
  }
  template <class Self>
  void addHandler(const std::string& name, boost::asio::awaitable<void> (Self::*method)(MainHandler&)) {
    addHandler(name, HttpMethod(AsyncMethod(
                         [this, method](MainHandler& h) { return (static_cast<Self*>(this)->*method)(h); })));
  }
  // Registers "onWebSocketMessage_<path>" taking `members`.
  void addWebSocketHandler(const std::string& name, WebSocketMembers members, WebSocketMethod method);
  template <class Self>
  void addWebSocketHandler(const std::string& name, WebSocketMembers members,
                           nlohmann::json (Self::*method)(WebSocketHandler&, const nlohmann::json&)) {
    addWebSocketHandler(name, std::move(members), WebSocketMethod([this, method](WebSocketHandler& h, const nlohmann::json& m) {
                          return (static_cast<Self*>(this)->*method)(h, m);
                        }));
  }

 private:
  boost::asio::awaitable<void> callHttpMethod(const HttpMethod& method, MainHandler& handler);

  std::map<std::string, HttpMethod> http_methods_;
  std::map<std::string, std::pair<WebSocketMembers, WebSocketMethod>> websocket_methods_;
  std::unique_ptr<boost::asio::io_context> own_io_context_;
  boost::asio::io_context* io_context_ = nullptr;
};

}  // namespace utils_web
