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
// within 30 s. A request line over 8 KiB gets 414, a head (request line and
// fields) over 64 KiB or with over 100 fields 431, bodies over 1 MiB 413, and
// a body that would take the bodies held at once over 32 MiB 503. At most 256
// connections are open (fewer when the open-files limit leaves less room).
// While places are free, every newcomer gets one. When the server is full, a
// connection that waits on its client (for a request or the rest of one, for
// it to read an answer, a WebSocket for its next message) may give way, and
// each client address has a quarter of the places as its share: a newcomer
// from an address holding its share takes the place of that address's
// connection that has waited longest; any other newcomer, that of the address
// holding the most places. A newcomer for whom no connection can give way
// (their handlers are all still running) gets 503. Addresses are told apart
// as clientAddressKey says (an IPv6 client by its /64, a link-local one by
// its whole address). A WebSocket message over 1 MiB, nested
// deeper than 64 levels, or taking the messages and bodies being received over
// their 32 MiB, closes its connection; output waiting for all WebSocket
// clients together is held to 16 MiB by dropping the clients with the most
// unread data, and a message larger than that is not sent.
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
#include "utils_web/request_dispatcher.hpp"
#include "utils_web/request_handler.hpp"
#include "utils_web/route_builder.hpp"
#include "utils_web/routes.hpp"
#include "utils_web/websocket_handler.hpp"
#include "utils_web/websocket_message.hpp"

namespace utils_web {

class Application;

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

// The application calls the server only through the RequestDispatcher entry
// points, which are fixed here; a subclass supplies handler methods through
// the handler table and may override the protected hooks.
class SimpleWebServer : private RequestDispatcher {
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

  // Default GET handler: does nothing, the answer is 200 with an empty body.
  boost::asio::awaitable<void> onWebGet(MainHandler& handler);
  // Default POST handler: NotImplementedError (the client gets 500).
  boost::asio::awaitable<void> onWebPost(MainHandler& handler);

  // Sends `message` (a JSON object, else AssertionError before any send) to every
  // client, or to those whose path key equals `path`, in registry order, without
  // waiting. A closed client on the way throws WebSocketClosedError; later ones get nothing.
  void _broadcastWebSocketMessage(const nlohmann::json& message, std::string_view path = "");
  void _broadcastWebSocketNotify(const nlohmann::json& notify, std::string_view path = "");

  // The routes and settings `run` would serve with these options, and what it
  // would log while building them; changes nothing (nor calls `_init`: the
  // handlers an override registers show once `run` has called it).
  RouteTable buildRoutes(const RunOptions& options) const;
  // Calls `_init` the first time, builds routes and settings, listens, and
  // with `blocking` drives the loop until `close` or SIGINT ("ctrl+c detect").
  // Throws ValueError without a cookie secret (before `_init`), what `_init`
  // throws (it is then called again by the next run), std::system_error when
  // the port cannot be listened on.
  void run(const RunOptions& options);
  // Stops the loop that `run` serves on; closes nothing.
  void close();

  Application* application() const { return _application.get(); }
  const nlohmann::ordered_json& settings() const;

  std::string _appname;
  std::string _tmppath;
  WebSocketClients _websocket_clients;
  std::shared_ptr<Application> _application;

 protected:
  // Set-up hook for a subclass, empty here. Called once, by the first `run`,
  // before the routes are built from the handler table: a constructor of this
  // base could only reach this empty body, never an override. An override may
  // register handler methods.
  virtual void _init() {}

  // Default WebSocket message handler: NotImplementedError. An override returns
  // the value to send under "data", null for an empty object.
  virtual nlohmann::json onWebSocketMessage(WebSocketHandler& handler, const nlohmann::json& members);
  // Called once a client is registered; `args` and `kwargs` are the route's
  // positional and named path groups, percent-decoded.
  virtual void onWebSocketOpen(WebSocketHandler& /*handler*/, const std::vector<std::string>& /*args*/,
                               const std::map<std::string, std::string>& /*kwargs*/) {}
  // Called before a client leaves the registry.
  virtual void onWebSocketClose(WebSocketHandler& /*handler*/) {}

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
  // The fixed entry points the application calls.
  boost::asio::awaitable<void> dispatchRequest(MainHandler& handler) final;
  void webSocketOpened(const std::shared_ptr<WebSocketHandler>& handler, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& kwargs) final;
  void webSocketMessage(WebSocketHandler& handler, const std::string& message, bool binary) final;
  void webSocketClosed(WebSocketHandler& handler) final;

  // GET and POST dispatch: the method named after the request path, else the
  // default with a warning.
  boost::asio::awaitable<void> _onWebGet(MainHandler& handler);
  boost::asio::awaitable<void> _onWebPost(MainHandler& handler);
  boost::asio::awaitable<void> dispatchByName(MainHandler& handler, std::string_view prefix, std::string_view tag);
  boost::asio::awaitable<void> callHttpMethod(const HttpMethod& method, MainHandler& handler);
  const HttpMethod* findHttpMethod(const std::string& name) const;

  void _onWebSocketOpen(const std::shared_ptr<WebSocketHandler>& handler, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& kwargs);
  // Decodes a text message as a JSON object and calls the method named after the
  // connection's path; queues the reply.
  void _onWebSocketMessage(WebSocketHandler& handler, const std::string& message, bool binary);
  // The close hook, then out of the registry (LookupError when not in it).
  void _onWebSocketClose(WebSocketHandler& handler);

  std::map<std::string, HttpMethod> http_methods_;
  std::map<std::string, std::pair<WebSocketMembers, WebSocketMethod>> websocket_methods_;
  bool initialized_ = false;  // `_init` has returned
  std::unique_ptr<boost::asio::io_context> own_io_context_;
  boost::asio::io_context* io_context_ = nullptr;
};

}  // namespace utils_web
