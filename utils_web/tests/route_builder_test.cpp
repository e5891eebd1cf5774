/*
 * Tests buildRoutes, which turns an application name, handler method names and RunOptions into a
 * RouteTable of routes, settings and log messages. The filesystem is reduced to an is_directory
 * callback. The inputs helper places the program in /opt/p with its tmp path under /tmp, and lets
 * each case say which folders exist. routeTexts and messageTexts flatten the table so that whole
 * orderings can be compared at once. The tests pin route order, folder derivation, the template
 * search beside the program, optional tmp serving, settings merging, and where addition handlers
 * and a custom static handler class go.
 */
#include "utils_web/route_builder.hpp"

#include <set>

#include <gtest/gtest.h>

#include "utils_base/logger.hpp"

namespace utils_web {
namespace {

// Inputs with the given folders existing and nothing else.
RouteInputs inputs(std::string appname, std::vector<std::string> names, std::set<std::string> folders = {},
                   std::string program_path = "/opt/p/prog") {
  // is_directory answers true only for the listed folders. The set is captured by value, so the
  // callback stays valid after this function returns.
  return RouteInputs{.appname = appname,
                     .tmppath = "/tmp/" + appname,
                     .method_names = std::move(names),
                     .program_path = std::move(program_path),
                     .program_directory = "/opt/p",
                     .is_directory = [folders](const std::string& path) { return folders.contains(path); }};
}

std::vector<std::string> routeTexts(const RouteTable& table) {
  std::vector<std::string> texts;
  for (const auto& route : table.routes) texts.push_back(route.text());
  return texts;
}

std::vector<std::string> messageTexts(const RouteTable& table, int level) {
  std::vector<std::string> texts;
  for (const auto& message : table.messages) {
    // Keeps one level at a time, in log order, so each test can compare a single level exactly.
    if (message.level == level) texts.push_back(message.text);
  }
  return texts;
}

TEST(BuildRoutes, DaemonServer) {
  // The names arrive unsorted and include the bare onWebGet and onWebPost, which add no named
  // route.
  const RouteTable table =
      buildRoutes(inputs("kiv_daemon", {"onWebPost_login", "onWebGet_restart", "onWebGet", "onWebPost_install",
                                        "onWebGet_logout", "onWebGet_login", "onWebPost"}),
                  RunOptions{.rootpath = "/r", .cookie_secret = "s"});
  const std::string app = "/r/www/app/kiv_daemon";
  const std::string handler = ", SimpleWebServer.MainHandler)";
  const std::string file = ", utils_web.StaticFileHandler, {path: ";
  // GET handler routes come first, sorted by path, then POST-only ones, and a path with both
  // appears once. Next come the static-folder routes in a fixed order, then the application
  // folders reached through templates/.., with "/" always last.
  EXPECT_EQ(routeTexts(table),
            (std::vector<std::string>{
                "(/login|/login/" + handler,
                "(/logout|/logout/" + handler,
                "(/restart|/restart/" + handler,
                "(/install|/install/" + handler,
                "(/static/(?P<path>.*)$" + file + app + "/static, default_filename: index.html})",
                "(/js/(?P<path>.*)$" + file + app + "/static/js})",
                "(/css/(?P<path>.*)$" + file + app + "/static/css})",
                "(/img/(?P<path>.*)$" + file + app + "/static/img})",
                "(/plugins/(?P<path>.*)$" + file + app + "/static/plugins})",
                "(/appjs/(?P<path>.*)$" + file + app + "/templates/../js})",
                "(/appts/(?P<path>.*)$" + file + app + "/templates/../ts})",
                "(/appcss/(?P<path>.*)$" + file + app + "/templates/../css})",
                "(/" + handler,
            }));
  // GET handlers are logged in sorted order, then every POST handler, including login, which got
  // no second route.
  EXPECT_EQ(messageTexts(table, utils_base::DEBUG),
            (std::vector<std::string>{
                "root path = /r",
                "static path: static=" + app + "/static",
                "add web get handler /login|/login/",
                "add web get handler /logout|/logout/",
                "add web get handler /restart|/restart/",
                "add web post handler /install|/install/",
                "add web post handler /login|/login/",
                "static_handler_class=utils_web.StaticFileHandler",
            }));
  EXPECT_EQ(table.messages.size(), 8u) << "nothing at other levels";
  // Compared as dumped ordered JSON, so the key order is checked as well as the content.
  EXPECT_EQ(table.settings.dump(),
            nlohmann::ordered_json({{"cookie_secret", "s"},
                                    {"template_path", app + "/templates"},
                                    {"static_path", app + "/static"},
                                    {"js_path", app + "/static/js"},
                                    {"css_path", app + "/static/css"},
                                    {"image_path", app + "/static/img"},
                                    {"plugins_path", app + "/static/plugins"},
                                    {"xsrf_cookies", false},
                                    {"autoreload", false}})
                .dump());
  // No tmp folder exists in these inputs, so tmppath stays /tmp/<appname>.
  EXPECT_EQ(table.tmppath, "/tmp/kiv_daemon");
}

TEST(BuildRoutes, WebSocketRoutesFollowTheHttpOnes) {
  const RouteTable table =
      buildRoutes(inputs("w", {"onWebSocketMessage_chat", "onWebGet_a_b", "onWebSocketMessage_a_b"}), RunOptions{});
  const std::vector<std::string> texts = routeTexts(table);
  ASSERT_GE(texts.size(), 3u);
  // WebSocket routes follow every HTTP handler route, sorted by path, and each logs a pair of
  // lines.
  EXPECT_EQ(texts[0], "(/a/b|/a/b/, SimpleWebServer.MainHandler)");
  EXPECT_EQ(texts[1], "(/ws/a/b|/ws/a/b/, SimpleWebServer.WebSocketHandler)");
  EXPECT_EQ(texts[2], "(/ws/chat|/ws/chat/, SimpleWebServer.WebSocketHandler)");
  const std::vector<std::string> debug = messageTexts(table, utils_base::DEBUG);
  // Without a rootpath the root is the program's directory.
  EXPECT_EQ(debug.at(0), "root path = /opt/p") << "the program's folder without a root path";
  // Two folder lines come before the handlers, hence the slice from 2 to 7.
  const std::vector<std::string> handlers(debug.begin() + 2, debug.begin() + 7);  // after the folders
  EXPECT_EQ(handlers, (std::vector<std::string>{"add web get handler /a/b|/a/b/",
                                                "add websocket handler /ws/a/b|/ws/a/b/",
                                                "add ws handlers = /ws/a/b|/ws/a/b/",
                                                "add websocket handler /ws/chat|/ws/chat/",
                                                "add ws handlers = /ws/chat|/ws/chat/"}));
}

TEST(BuildRoutes, FoldersFromTheRootPath) {
  struct Case {
    const char* name;
    std::string appname;
    std::string root;
    std::string staticpath;
    std::string static_folder;
    std::string template_folder;
    bool static_line;
  };
  // With an application name the folders are root/www/app/<name>/..., and only then is the static
  // line logged. Without a name, static is root/<staticpath> and templates is root/www/templates.
  // Paths are joined as strings, so a relative root stays relative and a trailing slash doubles.
  // An absolute staticpath replaces the root.
  const Case cases[] = {
      {"no application name", "", "/r", "assets", "/r/assets", "/r/www/templates", false},
      {"relative root, no name", "", "rel", "static", "rel/static", "rel/www/templates", false},
      {"relative root stays relative", "n", "rel", "static", "rel/www/app/n/static", "rel/www/app/n/templates", true},
      {"root with a slash is not joined", "n", "/r/", "static", "/r//www/app/n/static", "/r//www/app/n/templates", true},
      {"absolute staticpath replaces the root", "", "/r", "/abs", "/abs", "/r/www/templates", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteTable table = buildRoutes(inputs(c.appname, {}), RunOptions{.rootpath = c.root, .staticpath = c.staticpath});
    EXPECT_EQ(table.settings["static_path"], c.static_folder);
    EXPECT_EQ(table.settings["template_path"], c.template_folder);
    const auto debug = messageTexts(table, utils_base::DEBUG);
    // One debug line more when the static path line is logged.
    EXPECT_EQ(debug.size(), c.static_line ? 3u : 2u);
    // The first route serves the static folder under /<staticpath>/, whatever that name is.
    EXPECT_EQ(table.routes.at(0).pattern, "/" + c.staticpath + "/(?P<path>.*)$");
    EXPECT_EQ(table.routes.at(0).path, c.static_folder);
    EXPECT_EQ(table.routes.back().pattern, "/") << "a server without handler methods still gets \"/\"";
  }
}

TEST(BuildRoutes, TemplateFolderBesideTheProgramWins) {
  struct Case {
    const char* name;
    std::set<std::string> folders;
    std::string program_path;
    std::optional<std::string> tempalte_path;
    std::string in_force;
  };
  // Search order: www/<appname>/templates beside the program, then www/templates, then the
  // tempalte_path option, then root/www/app/<name>/templates. The folder is taken from
  // program_path, so a bare "prog" searches /www/templates.
  const Case cases[] = {
      {"none beside", {}, "/opt/p/prog", std::nullopt, "/r/www/app/n/templates"},
      {"www/templates", {"/opt/p/www/templates"}, "/opt/p/prog", std::nullopt, "/opt/p/www/templates"},
      {"the application's folder wins",
       {"/opt/p/www/templates", "/opt/p/www/n/templates"}, "/opt/p/prog", std::nullopt, "/opt/p/www/n/templates"},
      {"over the tempalte_path option", {"/opt/p/www/templates"}, "/opt/p/prog", "/t", "/opt/p/www/templates"},
      {"tempalte_path when none beside", {}, "/opt/p/prog", "/t", "/t"},
      {"program path without a folder", {"/www/templates"}, "prog", std::nullopt, "/www/templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteTable table = buildRoutes(inputs("n", {}, c.folders, c.program_path),
                                         RunOptions{.rootpath = "/r", .tempalte_path = c.tempalte_path});
    EXPECT_EQ(table.settings["template_path"], c.in_force);
    // size-4 is the appjs route, because appts, appcss and "/" come after it.
    EXPECT_EQ(table.routes.at(table.routes.size() - 4).path, c.in_force + "/../js") << "the application folders follow";
  }
}

TEST(BuildRoutes, TmpFolderIsServedOnlyWhenItExists) {
  // The tmp folder is looked for beside the templates folder and spelled through templates/..
  const std::string tmp = "/r/www/app/n/templates/../tmp";
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    const RouteTable table = buildRoutes(inputs("n", {}, exists ? std::set<std::string>{tmp} : std::set<std::string>{}),
                                         RunOptions{.rootpath = "/r"});
    const std::vector<std::string> texts = routeTexts(table);
    const bool routed = std::any_of(texts.begin(), texts.end(), [](const auto& t) { return t.starts_with("(/tmp/"); });
    EXPECT_EQ(routed, exists);
    // A tmp folder that exists also replaces tmppath.
    EXPECT_EQ(table.tmppath, exists ? tmp : "/tmp/n");
    if (exists) {
      // The tmp route sits just before appjs, five from the end.
      EXPECT_EQ(table.routes.at(table.routes.size() - 5).text(),
                "(/tmp/(?P<path>.*)$, utils_web.StaticFileHandler, {path: " + tmp + "})");
    }
  }
}

TEST(BuildRoutes, KeywordOptionsGoIntoTheSettings) {
  // Explicit options override derived settings, and other_settings are merged in, so xsrf_cookies
  // changes from its false default.
  const RouteTable table = buildRoutes(
      inputs("n", {}),
      RunOptions{.autoreload = true,
                 .rootpath = "/r",
                 .listen_address = "127.0.0.1",
                 .cookie_secret = "s",
                 .template_path = "/own/templates",
                 .other_settings = {{"xsrf_cookies", true}, {"extra", 1}}});
  EXPECT_EQ(table.settings["template_path"], "/own/templates");
  EXPECT_EQ(table.settings["xsrf_cookies"], true);
  EXPECT_EQ(table.settings["autoreload"], true);
  EXPECT_EQ(table.settings["listen_address"], "127.0.0.1");
  EXPECT_EQ(table.settings["extra"], 1);
  EXPECT_EQ(table.routes.at(table.routes.size() - 4).path, "/r/www/app/n/templates/../js")
      << "routes keep the folders derived before the options";
  EXPECT_FALSE(buildRoutes(inputs("n", {}), RunOptions{}).settings.contains("listen_address"));
  // listen_address appears only when given, while cookie_secret is present but null when not
  // given.
  EXPECT_TRUE(buildRoutes(inputs("n", {}), RunOptions{}).settings["cookie_secret"].is_null());
}

TEST(BuildRoutes, AdditionHandlersComeFirst) {
  // An addition handler for a path that a handler method also serves is placed first, so it
  // shadows the method.
  const Route own{"/login|/login/", HandlerClass::staticFileHandler(), "/else", std::nullopt};
  const RouteTable table = buildRoutes(inputs("n", {"onWebGet_login"}), RunOptions{.addition_handlers = {own}});
  EXPECT_EQ(table.routes.at(0).text(), own.text());
  EXPECT_EQ(table.routes.at(1).text(), "(/login|/login/, SimpleWebServer.MainHandler)");
  EXPECT_EQ(messageTexts(table, utils_base::INFO),
            std::vector<std::string>{"add addition handlers [(/login|/login/, utils_web.StaticFileHandler, {path: /else})]"});
  // The addition handlers line is the only INFO message, is logged after every debug line, and
  // appears only when there are such handlers.
  EXPECT_EQ(table.messages.back().level, utils_base::INFO) << "the last message";
  EXPECT_TRUE(messageTexts(buildRoutes(inputs("n", {}), RunOptions{}), utils_base::INFO).empty());
}

TEST(BuildRoutes, StaticHandlerClassServesEveryStaticRouteAdded) {
  const HandlerClass custom{HandlerClass::Kind::Static, "Custom", {}};
  const RouteTable table =
      buildRoutes(inputs("n", {}, {"/r/www/app/n/templates/../tmp"}), RunOptions{.rootpath = "/r", .static_handler_class = custom});
  std::size_t custom_routes = 0;
  // Counts the routes whose handler is named Custom; each comparison adds 0 or 1.
  for (const auto& route : table.routes) custom_routes += route.handler.name == "Custom";
  // Every static route, tmp included, uses the given class, so only "/" keeps the main handler.
  EXPECT_EQ(custom_routes, table.routes.size() - 1) << "all but \"/\"";
  EXPECT_EQ(messageTexts(table, utils_base::DEBUG).back(), "static_handler_class=Custom");
}

}  // namespace
}  // namespace utils_web
