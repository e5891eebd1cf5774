#include "utils_web/server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/application.hpp"
#include "utils_web/method_names.hpp"

namespace utils_web {
namespace {

using utils_base::logger;

// The first word of the command line, as the process was started.
std::string programPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

std::string programDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path().string();
  return exe.parent_path().string();
}

// The operating system's path join: an absolute `b` replaces `a`.
std::string joinPath(const std::string& a, const std::string& b) {
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isCallable(const SimpleWebServer::HttpMethod& method) {
  return std::visit([](const auto& fn) { return static_cast<bool>(fn); }, method);
}

Route staticRoute(std::string pattern, const HandlerClass& handler, std::string folder,
                  std::optional<std::string> default_filename = std::nullopt) {
  return Route{std::move(pattern), handler, std::move(folder), std::move(default_filename)};
}

std::string routeListText(const std::vector<Route>& routes) {
  std::string text = "[";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i) text += ", ";
    text += routes[i].text();
  }
  return text + "]";
}

}  // namespace

// ---- small types ----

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

void WebSocketClients::add(const std::shared_ptr<WebSocketHandler>& client) {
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
  if (appname.empty()) appname = appnameFromProgramPath(programPath());
  _appname = std::move(appname);
  _tmppath = "/tmp/" + _appname;
  http_methods_["onWebGet"] = AsyncMethod([this](MainHandler& h) { return onWebGet(h); });
  http_methods_["onWebPost"] = AsyncMethod([this](MainHandler& h) { return onWebPost(h); });
  _init();
}

SimpleWebServer::~SimpleWebServer() = default;

void SimpleWebServer::addHandler(const std::string& name, HttpMethod method) {
  const bool is_default = name == kGetPrefix || name == kPostPrefix;
  if (!is_default && !routePatternOfMethod(name)) {
    throw utils_base::ValueError("not a handler method name: " + name);
  }
  if (name.starts_with(kWebSocketPrefix)) throw utils_base::ValueError("not an HTTP handler method name: " + name);
  http_methods_[name] = std::move(method);
}

void SimpleWebServer::addWebSocketHandler(const std::string& name, WebSocketMembers members, WebSocketMethod method) {
  if (!name.starts_with(kWebSocketPrefix)) throw utils_base::ValueError("not a WebSocket handler method name: " + name);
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

boost::asio::awaitable<void> SimpleWebServer::callHttpMethod(const HttpMethod& method, MainHandler& handler) {
  if (!isCallable(method)) throw utils_base::AssertionError();
  if (const auto* plain = std::get_if<PlainMethod>(&method)) {
    (*plain)(handler);
  } else {
    co_await std::get<AsyncMethod>(method)(handler);
  }
}

boost::asio::awaitable<void> SimpleWebServer::onWebGet(MainHandler& /*handler*/) { co_return; }

boost::asio::awaitable<void> SimpleWebServer::onWebPost(MainHandler& /*handler*/) {
  throw utils_base::NotImplementedError();
  co_return;
}

boost::asio::awaitable<void> SimpleWebServer::_onWebGet(MainHandler& handler) {
  const std::string& path = handler.request().path;
  const std::string transformed = transformedPath(path);
  if (const HttpMethod* method = findHttpMethod(std::string(kGetPrefix) + transformed)) {
    co_await callHttpMethod(*method, handler);
    co_return;
  }
  logger.warning(utils_base::escapeControlChars("[GET]: can not find handler for " + transformed + "[" + path +
                                                "], use default handler"));
  co_await callHttpMethod(*findHttpMethod(std::string(kGetPrefix)), handler);
}

boost::asio::awaitable<void> SimpleWebServer::_onWebPost(MainHandler& handler) {
  const std::string& path = handler.request().path;
  const std::string transformed = transformedPath(path);
  if (const HttpMethod* method = findHttpMethod(std::string(kPostPrefix) + transformed)) {
    co_await callHttpMethod(*method, handler);
    co_return;
  }
  logger.warning(utils_base::escapeControlChars("[POST]: can not find handler for " + transformed + "[" + path +
                                                "], use default handler"));
  co_await callHttpMethod(*findHttpMethod(std::string(kPostPrefix)), handler);
}

// ---- WebSocket side ----

nlohmann::json SimpleWebServer::onWebSocketMessage(WebSocketHandler& /*handler*/, const nlohmann::json& /*members*/) {
  throw utils_base::NotImplementedError();
}

void SimpleWebServer::_onWebSocketOpen(const std::shared_ptr<WebSocketHandler>& handler,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& kwargs) {
  if (!handler) throw utils_base::AssertionError();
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
    logger.warning(utils_base::escapeControlChars("can not find ws handler for " + suffix + "[" + path +
                                                  "], use default handler"));
    nlohmann::json data = onWebSocketMessage(handler, members);
    if (data.is_null()) data = nlohmann::json::object();
    handler.write_message(nlohmann::json{{"data", std::move(data)}});
    return;
  }
  const auto& [declared, method] = it->second;
  if (!method) throw utils_base::AssertionError();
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

void sendToClients(const WebSocketClients& clients, const nlohmann::json& message, std::string_view path) {
  std::optional<std::string> text;  // encoded at the first client reached, once for all
  for (const auto& client : clients) {
    if (!path.empty() && client->_uri_of_path != path) continue;
    if (!text) text = message.dump();
    client->write_message(*text);
  }
}

}  // namespace

void SimpleWebServer::_broadcastWebSocketMessage(const nlohmann::json& message, std::string_view path) {
  if (!message.is_object()) throw utils_base::AssertionError();
  sendToClients(_websocket_clients, message, path);
}

void SimpleWebServer::_broadcastWebSocketNotify(const nlohmann::json& notify, std::string_view path) {
  sendToClients(_websocket_clients, nlohmann::json{{"notify", notify}}, path);
}

// ---- run and close ----

void SimpleWebServer::run(const RunOptions& options) {
  const bool has_secret = (options.cookie_secret && !options.cookie_secret->empty()) ||
                          (options.other_settings.contains("cookie_secret") &&
                           options.other_settings["cookie_secret"].is_string() &&
                           !options.other_settings["cookie_secret"].get<std::string>().empty());
  if (!has_secret) throw utils_base::ValueError("run: no cookie_secret given; signed cookies need a secret");

  // 1-3: folders
  const std::string root = options.rootpath ? *options.rootpath : programDirectory();
  logger.debug("root path = " + root);
  std::string static_path = joinPath(root, options.staticpath);
  if (!_appname.empty()) {
    static_path = root + "/www/app/" + _appname + "/static";
    logger.debug("static path: " + options.staticpath + "=" + static_path);
  }
  std::string template_path;
  if (options.tempalte_path) {
    template_path = *options.tempalte_path;
  } else if (_appname.empty()) {
    template_path = joinPath(root, "www/templates");
  } else {
    template_path = root + "/www/app/" + _appname + "/templates";
  }

  // 4: settings, keys in the framework's order
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  settings["cookie_secret"] = options.cookie_secret ? nlohmann::ordered_json(*options.cookie_secret) : nullptr;
  settings["template_path"] = template_path;
  settings["static_path"] = static_path;
  settings["js_path"] = joinPath(static_path, "js");
  settings["css_path"] = joinPath(static_path, "css");
  settings["image_path"] = joinPath(static_path, "img");
  settings["plugins_path"] = joinPath(static_path, "plugins");
  settings["xsrf_cookies"] = false;
  settings["autoreload"] = options.autoreload;

  // 5: routes from handler names, in ascending order of the names
  std::set<std::string> names;
  for (const auto& [name, method] : http_methods_) {
    if (isCallable(method)) names.insert(name);
  }
  for (const auto& [name, entry] : websocket_methods_) {
    if (entry.second) names.insert(name);
  }
  std::vector<std::string> http_handler_urls;
  std::vector<std::string> websocket_handler_urls;
  auto appendOnce = [](std::vector<std::string>& list, const std::string& pattern) {
    if (std::find(list.begin(), list.end(), pattern) == list.end()) list.push_back(pattern);
  };
  for (const auto& name : names) {
    const std::optional<std::string> pattern = routePatternOfMethod(name);
    if (!pattern) continue;
    if (name.starts_with(kWebSocketPrefix)) {
      logger.debug("add websocket handler " + *pattern);
      if (std::find(websocket_handler_urls.begin(), websocket_handler_urls.end(), *pattern) ==
          websocket_handler_urls.end()) {
        logger.debug("add ws handlers = " + *pattern);
        websocket_handler_urls.push_back(*pattern);
      }
    } else if (name.starts_with(std::string(kGetPrefix) + "_")) {
      logger.debug("add web get handler " + *pattern);
      appendOnce(http_handler_urls, *pattern);
    } else {
      logger.debug("add web post handler " + *pattern);
      appendOnce(http_handler_urls, *pattern);
    }
  }

  // 6-8: handler routes, then the static routes
  std::vector<Route> routes;
  for (const auto& pattern : http_handler_urls) routes.push_back(Route{pattern, HandlerClass::mainHandler(), "", std::nullopt});
  for (const auto& pattern : websocket_handler_urls) routes.push_back(Route{pattern, HandlerClass::webSocketHandler(), "", std::nullopt});
  const HandlerClass static_handler = options.static_handler_class.value_or(HandlerClass::staticFileHandler());
  logger.debug("static_handler_class=" + static_handler.name);
  routes.push_back(staticRoute("/" + options.staticpath + "/(?P<path>.*)$", static_handler, static_path,
                               options.default_filename));
  routes.push_back(staticRoute("/js/(?P<path>.*)$", static_handler, settings["js_path"].get<std::string>()));
  routes.push_back(staticRoute("/css/(?P<path>.*)$", static_handler, settings["css_path"].get<std::string>()));
  routes.push_back(staticRoute("/img/(?P<path>.*)$", static_handler, settings["image_path"].get<std::string>()));
  routes.push_back(staticRoute("/plugins/(?P<path>.*)$", static_handler, settings["plugins_path"].get<std::string>()));

  // 9: a template folder beside the program wins
  std::string beside = utils_base::dirname(programPath()) + "/www";
  if (isDirectory(beside + "/templates")) settings["template_path"] = beside + "/templates";
  beside += "/" + _appname;
  if (isDirectory(beside + "/templates")) settings["template_path"] = beside + "/templates";
  const std::string templates_in_force = settings["template_path"].get<std::string>();

  // 10-13
  if (const std::string tmp = templates_in_force + "/../tmp"; isDirectory(tmp)) {
    routes.push_back(staticRoute("/tmp/(?P<path>.*)$", static_handler, tmp));
    _tmppath = tmp;
  }
  routes.push_back(staticRoute("/appjs/(?P<path>.*)$", static_handler, templates_in_force + "/../js"));
  routes.push_back(staticRoute("/appts/(?P<path>.*)$", static_handler, templates_in_force + "/../ts"));
  routes.push_back(staticRoute("/appcss/(?P<path>.*)$", static_handler, templates_in_force + "/../css"));
  if (!options.addition_handlers.empty()) {
    logger.info("add addition handlers " + routeListText(options.addition_handlers));
    routes.insert(routes.begin(), options.addition_handlers.begin(), options.addition_handlers.end());
  }
  routes.push_back(Route{"/", HandlerClass::mainHandler(), "", std::nullopt});

  // 14
  if (!isDirectory(_tmppath)) std::filesystem::create_directories(_tmppath);

  // 15: keyword options still present go into the settings
  if (!options.listen_address.empty()) settings["listen_address"] = options.listen_address;
  if (options.cookie_secret) settings["cookie_secret"] = *options.cookie_secret;
  if (options.template_path) settings["template_path"] = *options.template_path;
  for (const auto& [key, value] : options.other_settings.items()) settings[key] = value;

  // 16
  auto application = std::make_shared<Application>(std::move(routes), std::move(settings));
  application->_server = this;
  _application = application;

  // 17
  if (options.io_context) {
    io_context_ = options.io_context;
  } else if (!io_context_) {
    logger.debug("web server " + _appname + " use new event loop");
    own_io_context_ = std::make_unique<boost::asio::io_context>();
    io_context_ = own_io_context_.get();
  }

  // 18
  application->listen(*io_context_, options.listen_address, options.port);
  logger.info("web server " + _appname + " listen " + std::to_string(options.port));

  // 19
  utils_base::Logger& access = utils_base::getLoggerByName(kAccessLogName);
  auto handler = std::make_shared<utils_base::StreamHandler>(std::cout);
  handler->formatter = std::make_unique<utils_base::_MyFormatter>("%m%d %H:%M:%S");
  access.handlers.push_back(std::move(handler));
  access.setLevel(utils_base::ERROR);

  // 20
  if (!options.blocking) return;
  bool interrupted = false;
  boost::asio::signal_set signals(*io_context_, SIGINT);
  signals.async_wait([this, &interrupted](const boost::system::error_code& ec, int) {
    if (ec) return;
    interrupted = true;
    io_context_->stop();
  });
  io_context_->restart();
  io_context_->run();
  signals.cancel();
  if (interrupted) logger.info("ctrl+c detect");
}

void SimpleWebServer::close() {
  if (io_context_) io_context_->stop();
}

}  // namespace utils_web
