/*
 * Turns the server's handler method names and the options of `run` into a route table. The Builder
 * fills the settings first, then appends handler routes, static-file routes and application-folder
 * routes, then puts the extra handlers in front and "/" at the back. Each step writes into the one
 * `table_` member, and later steps read settings that earlier ones wrote, so the calls in `build`
 * must keep their order.
 */
#include "utils_web/route_builder.hpp"

#include <algorithm>
#include <set>

#include "utils_base/file_system.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/method_names.hpp"

namespace utils_web {
namespace {

using utils_base::joinPath;

std::string routeListText(const std::vector<Route>& routes) {
  std::string text = "[";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    if (i) text += ", ";
    text += routes[i].text();
  }
  return text + "]";
}

// Appends `pattern` unless `list` holds it already; true when appended.
bool appendOnce(std::vector<std::string>& list, const std::string& pattern) {
  if (std::find(list.begin(), list.end(), pattern) != list.end()) return false;
  list.push_back(pattern);
  return true;
}

// A Builder serves one `build` call, which moves its table out.
class Builder {
 public:
  Builder(const RouteInputs& inputs, const RunOptions& options) : in_(inputs), options_(options) {}

  RouteTable build() {
    table_.tmppath = in_.tmppath;
    // An explicit rootpath wins; otherwise the program's directory is used, which the server
    // computes only when no rootpath is set.
    const std::string root = options_.rootpath ? *options_.rootpath : in_.program_directory;
    debug("root path = " + root);
    const std::string static_path = staticFolder(root);
    // The settings must exist before `staticRoutes`, which reads the js, css, img and plugins
    // folders back out of them.
    settings(static_path, templateFolder(root));
    handlerRoutes();
    staticRoutes(static_path);
    table_.settings["template_path"] = templateFolderInForce();
    // The template path is replaced by the folder in force before the application routes are
    // derived from it, so "/appjs/" and the others sit beside that folder.
    applicationRoutes(table_.settings["template_path"].get<std::string>());
    if (!options_.addition_handlers.empty()) {
      table_.messages.push_back({utils_base::INFO, "add addition handlers " + routeListText(options_.addition_handlers)});
      // Inserted at the front, so the extra handlers are tried before every built route.
      table_.routes.insert(table_.routes.begin(), options_.addition_handlers.begin(), options_.addition_handlers.end());
    }
    // The root path "/" goes to the request handler and is tried after every other route.
    table_.routes.push_back(Route{"/", HandlerClass::mainHandler(), "", std::nullopt});
    keywordOptions();
    return std::move(table_);
  }

 private:
  void debug(std::string text) { table_.messages.push_back({utils_base::DEBUG, std::move(text)}); }

  std::string staticFolder(const std::string& root) {
    // Without an application name, the static folder is staticpath joined to the root. With root
    // "/opt/srv" and appname "panel" it is "/opt/srv/www/app/panel/static", and staticpath only
    // names the URL prefix.
    if (in_.appname.empty()) return joinPath(root, options_.staticpath);
    std::string folder = root + "/www/app/" + in_.appname + "/static";
    debug("static path: " + options_.staticpath + "=" + folder);
    return folder;
  }

  std::string templateFolder(const std::string& root) const {
    if (options_.tempalte_path) return *options_.tempalte_path;
    if (in_.appname.empty()) return joinPath(root, "www/templates");
    return root + "/www/app/" + in_.appname + "/templates";
  }

  // The settings' keys in the framework's order.
  void settings(const std::string& static_path, const std::string& template_path) {
    // Assigning a fresh ordered object drops any earlier settings, and the output keys follow the
    // order of these assignments.
    auto& s = table_.settings = nlohmann::ordered_json::object();
    s["cookie_secret"] = options_.cookie_secret ? nlohmann::ordered_json(*options_.cookie_secret) : nullptr;
    s["template_path"] = template_path;
    s["static_path"] = static_path;
    s["js_path"] = joinPath(static_path, "js");
    s["css_path"] = joinPath(static_path, "css");
    s["image_path"] = joinPath(static_path, "img");
    s["plugins_path"] = joinPath(static_path, "plugins");
    s["xsrf_cookies"] = false;
    s["autoreload"] = options_.autoreload;
  }

  // Handler routes in ascending order of the method names, each pattern once:
  // GET and POST of one path share a route.
  void handlerRoutes() {
    // The set drops duplicate names and sorts them, which fixes the route order whatever order the
    // handlers were registered in.
    const std::set<std::string> names(in_.method_names.begin(), in_.method_names.end());
    std::vector<std::string> http_handler_urls;
    std::vector<std::string> websocket_handler_urls;
    for (const auto& name : names) {
      const std::optional<std::string> pattern = routePatternOfMethod(name);
      if (!pattern) continue;
      if (name.starts_with(kWebSocketPrefix)) {
        debug("add websocket handler " + *pattern);
        if (appendOnce(websocket_handler_urls, *pattern)) debug("add ws handlers = " + *pattern);
      } else {
        const bool get = name.starts_with(std::string(kGetPrefix) + "_");
        debug((get ? "add web get handler " : "add web post handler ") + *pattern);
        appendOnce(http_handler_urls, *pattern);
      }
    }
    for (const auto& pattern : http_handler_urls) {
      table_.routes.push_back(Route{pattern, HandlerClass::mainHandler(), "", std::nullopt});
    }
    for (const auto& pattern : websocket_handler_urls) {
      table_.routes.push_back(Route{pattern, HandlerClass::webSocketHandler(), "", std::nullopt});
    }
  }

  void staticRoutes(const std::string& static_path) {
    // Kept in a member because `add` uses it for every static and application route.
    static_handler_ = options_.static_handler_class.value_or(HandlerClass::staticFileHandler());
    debug("static_handler_class=" + static_handler_.name);
    const auto& s = table_.settings;
    // Only this route carries the default file name. Staticpath "static" gives
    // "/static/(?P<path>.*)$", a shape RoutePattern matches by prefix.
    add("/" + options_.staticpath + "/(?P<path>.*)$", static_path, options_.default_filename);
    add("/js/(?P<path>.*)$", s["js_path"].get<std::string>());
    add("/css/(?P<path>.*)$", s["css_path"].get<std::string>());
    add("/img/(?P<path>.*)$", s["image_path"].get<std::string>());
    add("/plugins/(?P<path>.*)$", s["plugins_path"].get<std::string>());
  }

  // A "templates" folder in "www" beside the program, or in its application
  // folder there, wins over the one the options and the root path give; the
  // application's folder is tested last and so wins over the other.
  std::string templateFolderInForce() const {
    // With program path "/usr/bin/panel.run" and appname "panel", "/usr/bin/www/templates" is
    // tested first, then "/usr/bin/www/panel/templates".
    std::string in_force = table_.settings["template_path"].get<std::string>();
    std::string beside = utils_base::dirname(in_.program_path) + "/www";
    if (in_.is_directory(beside + "/templates")) in_force = beside + "/templates";
    beside += "/" + in_.appname;
    if (in_.is_directory(beside + "/templates")) in_force = beside + "/templates";
    return in_force;
  }

  // The folders beside the template folder: "tmp" only when it exists.
  void applicationRoutes(const std::string& templates) {
    // The tmp route and the new tmppath are set only when that folder exists; the js, ts and css
    // routes are added either way.
    if (const std::string tmp = templates + "/../tmp"; in_.is_directory(tmp)) {
      add("/tmp/(?P<path>.*)$", tmp);
      table_.tmppath = tmp;
    }
    add("/appjs/(?P<path>.*)$", templates + "/../js");
    add("/appts/(?P<path>.*)$", templates + "/../ts");
    add("/appcss/(?P<path>.*)$", templates + "/../css");
  }

  // Keyword options still present go into the settings; the routes keep the
  // folders they were given.
  void keywordOptions() {
    auto& s = table_.settings;
    if (!options_.listen_address.empty()) s["listen_address"] = options_.listen_address;
    if (options_.cookie_secret) s["cookie_secret"] = *options_.cookie_secret;
    // This overrides the in-force template folder chosen in `build`, but only in the settings.
    if (options_.template_path) s["template_path"] = *options_.template_path;
    // Other settings are copied last, so they overwrite any key set before, including those above.
    for (const auto& [key, value] : options_.other_settings.items()) s[key] = value;
  }

  // Every route added here uses the handler class cached by `staticRoutes`, so that must run
  // first.
  void add(std::string pattern, std::string folder, std::optional<std::string> default_filename = std::nullopt) {
    table_.routes.push_back(Route{std::move(pattern), static_handler_, std::move(folder), std::move(default_filename)});
  }

  const RouteInputs& in_;
  const RunOptions& options_;
  HandlerClass static_handler_;
  RouteTable table_;
};

}  // namespace

RouteTable buildRoutes(const RouteInputs& inputs, const RunOptions& options) { return Builder(inputs, options).build(); }

}  // namespace utils_web
