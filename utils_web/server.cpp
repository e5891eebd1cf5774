/*
 * Implements the server base. Handler methods are kept in two name-keyed maps, turned into routes
 * by `buildRoutes`, and looked up by name again when the application calls the fixed dispatcher
 * entry points. HTTP requests go to a registered function or the default. WebSocket messages go to
 * the method named after the connection's path, and the client registry is what broadcasts walk.
 * `run` builds the routes, creates the Application, listens, and with blocking drives the loop.
 */
#include "utils_web/server.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "utils_base/event_loop.hpp"
#include "utils_base/file_system.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/application.hpp"
#include "utils_web/method_names.hpp"

namespace utils_web {
namespace {

using utils_base::logger;

// The first word of the command line, as the process was started.
std::string programPath() {
  // /proc/self/cmdline holds the arguments separated by NUL, so reading up to the first NUL gives
  // the first word; an unreadable file gives an empty string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::string programDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the executable link cannot be read, the current directory is used as the root.
  if (ec) return std::filesystem::current_path().string();
  return exe.parent_path().string();
}

using utils_base::isDirectory;

bool isCallable(const SimpleWebServer::HttpMethod& method) {
  return std::visit([](const auto& fn) { return static_cast<bool>(fn); }, method);
}

bool hasCookieSecret(const RunOptions& options) {
  const auto& other = options.other_settings;
  // A secret counts from either the named option or a string under other_settings; an empty string
  // counts as none.
  return (options.cookie_secret && !options.cookie_secret->empty()) ||
         (other.contains("cookie_secret") && other["cookie_secret"].is_string() &&
          !other["cookie_secret"].get<std::string>().empty());
}

}  // namespace

void WebSocketClients::add(const std::shared_ptr<WebSocketHandler>& client) {
  // Clients are told apart by address, so adding the same handler twice keeps one entry at its
  // first position.
  if (!contains(*client)) clients_.push_back(client);
}

void WebSocketClients::remove(const WebSocketHandler& client) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.get() == &client; });
  if (it == clients_.end()) throw utils_base::LookupError("WebSocket client not registered");
  clients_.erase(it);
}

bool WebSocketClients::contains(const WebSocketHandler& client) const {
  return std::any_of(clients_.begin(), clients_.end(), [&](const auto& c) { return c.get() == &client; });
}

// ---- the server object ----

SimpleWebServer::SimpleWebServer(std::string appname) {
  // For example, "/usr/bin/panel.run" gives "panel", and the temporary folder becomes
  // "/tmp/panel".
  if (appname.empty()) appname = appnameFromProgramPath(programPath());
  _appname = std::move(appname);
  _tmppath = "/tmp/" + _appname;
  // The defaults are stored under their bare names, so dispatchByName has a fallback. The lambdas
  // capture `this`, which ties them to this object's lifetime.
  http_methods_["onWebGet"] = AsyncMethod([this](MainHandler& h) { return onWebGet(h); });
  http_methods_["onWebPost"] = AsyncMethod([this](MainHandler& h) { return onWebPost(h); });
}

SimpleWebServer::~SimpleWebServer() = default;

void SimpleWebServer::addHandler(const std::string& name, HttpMethod method) {
  const bool is_default = name == kGetPrefix || name == kPostPrefix;
  // Only the two default names and names that spell a route are accepted, and WebSocket names are
  // refused even though they spell one. A later registration under the same name replaces the
  // earlier one.
  if (!is_default && !routePatternOfMethod(name)) {
    throw utils_base::ValueError("not a handler method name: " + name);
  }
  if (name.starts_with(kWebSocketPrefix)) throw utils_base::ValueError("not an HTTP handler method name: " + name);
  http_methods_[name] = std::move(method);
}

void SimpleWebServer::addWebSocketHandler(const std::string& name, WebSocketMembers members, WebSocketMethod method) {
  if (!name.starts_with(kWebSocketPrefix)) throw utils_base::ValueError("not a WebSocket handler method name: " + name);
  // The declared members are kept beside the method, so each message can be checked before the
  // call.
  websocket_methods_[name] = {std::move(members), std::move(method)};
}

const SimpleWebServer::HttpMethod* SimpleWebServer::findHttpMethod(const std::string& name) const {
  auto it = http_methods_.find(name);
  return it == http_methods_.end() ? nullptr : &it->second;
}

const nlohmann::ordered_json& SimpleWebServer::settings() const {
  if (!_application) throw utils_base::RuntimeError("the server is not running");
  return _application->settings();
}

// ---- HTTP dispatch ----

// Not a coroutine itself: it picks the dispatch, and the caller awaits that.
boost::asio::awaitable<void> SimpleWebServer::dispatchRequest(MainHandler& handler) {
  const std::string& method = handler.request().method;
  // Returning the chosen awaitable keeps this a plain function, so a method other than GET or POST
  // throws the 405 at the call itself.
  if (method == "GET") return _onWebGet(handler);
  if (method == "POST") return _onWebPost(handler);
  throw HTTPError(405);
}

boost::asio::awaitable<void> SimpleWebServer::callHttpMethod(const HttpMethod& method, MainHandler& handler) {
  // An empty function stored in the table fails here, before anything is called.
  if (!isCallable(method)) throw utils_base::AssertionError();
  if (const auto* plain = std::get_if<PlainMethod>(&method)) {
    (*plain)(handler);
  } else {
    co_await std::get<AsyncMethod>(method)(handler);
  }
}

boost::asio::awaitable<void> SimpleWebServer::onWebGet(MainHandler& /*handler*/) { co_return; }

boost::asio::awaitable<void> SimpleWebServer::onWebPost(MainHandler& /*handler*/) {
  // The co_return makes the body a coroutine, so the error is raised while the awaitable runs, not
  // when it is created.
  throw utils_base::NotImplementedError();
  co_return;
}

boost::asio::awaitable<void> SimpleWebServer::_onWebGet(MainHandler& handler) {
  return dispatchByName(handler, kGetPrefix, "[GET]");
}

boost::asio::awaitable<void> SimpleWebServer::_onWebPost(MainHandler& handler) {
  return dispatchByName(handler, kPostPrefix, "[POST]");
}

// The method named `prefix` + the transformed path when there is one; else
// the default `prefix` itself, with a warning.
boost::asio::awaitable<void> SimpleWebServer::dispatchByName(MainHandler& handler, std::string_view prefix,
                                                             std::string_view tag) {
  const std::string& path = handler.request().path;
  const std::string transformed = transformedPath(path);
  // The name looked up is the prefix followed by the transformedPath of the request path.
  if (const HttpMethod* method = findHttpMethod(std::string(prefix) + transformed)) {
    co_await callHttpMethod(*method, handler);
    co_return;
  }
  logger.warning(std::string(tag) + ": can not find handler for " + utils_base::logValue(transformed) + "[" +
                 utils_base::logValue(path) + "], use default handler");
  // The bare prefix names the default method. The pointer is dereferenced unchecked, so that entry
  // must stay in the table.
  co_await callHttpMethod(*findHttpMethod(std::string(prefix)), handler);
}

// ---- WebSocket side ----

void SimpleWebServer::webSocketOpened(const std::shared_ptr<WebSocketHandler>& handler,
                                      const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& kwargs) {
  _onWebSocketOpen(handler, args, kwargs);
}

void SimpleWebServer::webSocketMessage(WebSocketHandler& handler, const std::string& message, bool binary) {
  _onWebSocketMessage(handler, message, binary);
}

void SimpleWebServer::webSocketClosed(WebSocketHandler& handler) {
  // Only registered clients reach the close hook, so a connection that never finished opening does
  // not make `remove` throw.
  if (_websocket_clients.contains(handler)) _onWebSocketClose(handler);
}

nlohmann::json SimpleWebServer::onWebSocketMessage(WebSocketHandler& /*handler*/, const nlohmann::json& /*members*/) {
  throw utils_base::NotImplementedError();
}

void SimpleWebServer::_onWebSocketOpen(const std::shared_ptr<WebSocketHandler>& handler,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& kwargs) {
  if (!handler) throw utils_base::AssertionError();
  // The path key is stored before registration, so path-filtered broadcasts match the client from
  // the start.
  handler->_uri_of_path = webSocketPathKey(handler->request_path());
  _websocket_clients.add(handler);
  onWebSocketOpen(*handler, args, kwargs);
}

void SimpleWebServer::_onWebSocketMessage(WebSocketHandler& handler, const std::string& message, bool binary) {
  const nlohmann::json members = decodeWebSocketMessage(message, binary);
  const std::string& path = handler.request_path();
  const std::string suffix = webSocketMethodSuffix(path);
  const std::string name = std::string(kWebSocketPrefix) + suffix;
  auto it = websocket_methods_.find(name);
  if (it == websocket_methods_.end()) {
    logger.warning("can not find ws handler for " + utils_base::logValue(suffix) + "[" + utils_base::logValue(path) +
                   "], use default handler");
    // With no named method, the overridable default answers, and its result is wrapped as {"data":
    // ...}, with null becoming {}.
    nlohmann::json data = onWebSocketMessage(handler, members);
    if (data.is_null()) data = nlohmann::json::object();
    handler.write_message(nlohmann::json{{"data", std::move(data)}});
    return;
  }
  const auto& [declared, method] = it->second;
  if (!method) throw utils_base::AssertionError();
  // Members are checked against the declared ones before the method runs, so a failing check calls
  // nothing.
  checkWebSocketMembers(name, declared, members);
  const nlohmann::json reply = method(handler, members);
  if (reply.is_null()) return;
  handler.write_message(encodeWebSocketReply(reply));
}

void SimpleWebServer::_onWebSocketClose(WebSocketHandler& handler) {
  onWebSocketClose(handler);
  _websocket_clients.remove(handler);
}

namespace {

// The budget is enforced once the text waits for all its clients: a client
// dropped for it part-way would end the walk there, as a closed one does.
void sendToClients(const Application* app, const WebSocketClients& clients, const nlohmann::json& message,
                   std::string_view path) {
  WebSocketOutputBudget* budget = app ? app->websocket_output.get() : nullptr;
  // Stays empty while no client matches, so a broadcast that reaches nobody encodes nothing.
  OutgoingText text;  // encoded at the first client reached, once for all, and queued for all
  WebSocketOutputBudget::Batch batch(budget);
  try {
    for (const auto& client : clients) {
      // An empty path addresses every client; otherwise only clients whose stored path key equals
      // it are sent to.
      if (!path.empty() && client->_uri_of_path != path) continue;
      if (!text) {
        text = client->holdText(message.dump());
        // A text too large for the budget is said once, for the whole
        // broadcast; each client's send then passes it over.
        if (budget) {
          budget->admits(text, [&] {
            return "broadcast to " + (path.empty() ? std::string("all clients") : utils_base::logValue(path));
          });
        }
      }
      client->write_message(text);
    }
  } catch (...) {
    // The batch is ended on both paths before the exception is rethrown, and the clients after the
    // failing one get nothing.
    batch.end();
    throw;
  }
  batch.end();
}

}  // namespace

void SimpleWebServer::_broadcastWebSocketMessage(const nlohmann::json& message, std::string_view path) {
  if (!message.is_object()) throw utils_base::AssertionError();
  sendToClients(_application.get(), _websocket_clients, message, path);
}

void SimpleWebServer::_broadcastWebSocketNotify(const nlohmann::json& notify, std::string_view path) {
  // The notify value is wrapped as {"notify": ...}, which is always an object, so it passes the
  // check the message form needs.
  sendToClients(_application.get(), _websocket_clients, nlohmann::json{{"notify", notify}}, path);
}

// ---- run and close ----

RouteTable SimpleWebServer::buildRoutes(const RunOptions& options) const {
  // program_directory is computed only when no rootpath is set, because only then does the builder
  // use it.
  RouteInputs inputs{.appname = _appname,
                     .tmppath = _tmppath,
                     .method_names = {},
                     .program_path = programPath(),
                     .program_directory = options.rootpath ? std::string() : programDirectory(),
                     .is_directory = isDirectory};
  for (const auto& [name, method] : http_methods_) {
    // Only non-empty entries become route names, the defaults included; the builder passes over
    // names that spell no route.
    if (isCallable(method)) inputs.method_names.push_back(name);
  }
  for (const auto& [name, entry] : websocket_methods_) {
    if (entry.second) inputs.method_names.push_back(name);
  }
  return utils_web::buildRoutes(inputs, options);
}

void SimpleWebServer::run(const RunOptions& options) {
  // The secret is checked before `_init`, so a missing secret leaves the server uninitialized.
  if (!hasCookieSecret(options)) throw utils_base::ValueError("run: no cookie_secret given; signed cookies need a secret");
  if (!initialized_) {
    _init();
    initialized_ = true;
  }

  RouteTable table = buildRoutes(options);
  for (const LogMessage& message : table.messages) logger.log(message.level, message.text);
  _tmppath = std::move(table.tmppath);
  // The temporary folder may have moved to the templates' "../tmp"; it is created here when
  // missing.
  if (!isDirectory(_tmppath)) std::filesystem::create_directories(_tmppath);

  _application = std::make_shared<Application>(std::move(table.routes), std::move(table.settings), _appname,
                                                static_cast<RequestDispatcher&>(*this));

  // A caller's loop always wins. Without one, a loop kept from an earlier run is reused, and a new
  // one is made only when there is none.
  if (options.io_context) {
    io_context_ = options.io_context;
  } else if (!io_context_) {
    logger.debug("web server " + _appname + " use new event loop");
    own_io_context_ = std::make_unique<boost::asio::io_context>();
    io_context_ = own_io_context_.get();
  }

  _application->listen(*io_context_, options.listen_address, options.port);
  logger.info("web server " + _appname + " listen " + std::to_string(options.port));

  // The access log passes only the records of answers with status 500 or more.
  utils_base::Logger& access = utils_base::getLoggerByName(kAccessLogName);
  auto handler = std::make_shared<utils_base::StreamHandler>(std::cout);
  handler->formatter = std::make_unique<utils_base::_MyFormatter>("%m%d %H:%M:%S");
  access.handlers.push_back(std::move(handler));
  access.setLevel(utils_base::ERROR);

  if (!options.blocking) return;
  bool interrupted = false;
  boost::asio::signal_set signals(*io_context_, SIGINT);
  signals.async_wait([this, &interrupted](const boost::system::error_code& ec, int) {
    // A cancelled wait arrives with an error and returns before touching the local flag, which may
    // no longer exist by then.
    if (ec) return;
    interrupted = true;
    io_context_->stop();
  });
  // `restart` clears the stopped state left by `close` or an earlier SIGINT, without which the
  // loop would return at once.
  io_context_->restart();
  utils_base::runEventLoop(*io_context_);
  signals.cancel();
  if (interrupted) logger.info("ctrl+c detect");
}

void SimpleWebServer::close() {
  if (io_context_) io_context_->stop();
}

}  // namespace utils_web
