/*
 * Checks the pure naming helpers: handler method names become route patterns, request paths become
 * method suffixes and WebSocket keys, and a program path gives the application name. The last test
 * checks that RoutePattern matches whole paths and fills named and positional groups.
 */
#include "utils_web/method_names.hpp"

#include <gtest/gtest.h>

#include "utils_base/errors.hpp"
#include "utils_web/route_pattern.hpp"

namespace utils_web {
namespace {

// A single trailing slash is dropped, so "/login/" and "/login" give the same suffix. A doubled
// slash keeps one underscore, and the root gives an empty suffix.
TEST(MethodNames, RequestPathToMethodSuffix) {
  EXPECT_EQ(transformedPath("/"), "");
  EXPECT_EQ(transformedPath("/login"), "_login");
  EXPECT_EQ(transformedPath("/login/"), "_login");
  EXPECT_EQ(transformedPath("/a/b"), "_a_b");
  EXPECT_EQ(transformedPath("/login//"), "_login_");
}

TEST(MethodNames, RoutePatterns) {
  // Underscores after the prefix become slashes, and the pattern accepts the path with or without
  // one trailing slash. WebSocket handlers are placed under /ws.
  EXPECT_EQ(routePatternOfMethod("onWebGet_login"), "/login|/login/");
  EXPECT_EQ(routePatternOfMethod("onWebPost_a_b"), "/a/b|/a/b/");
  EXPECT_EQ(routePatternOfMethod("onWebSocketMessage_chat"), "/ws/chat|/ws/chat/");
  // A bare prefix gives no route, and so does a name that only begins with one, such as
  // onWebGetter.
  EXPECT_EQ(routePatternOfMethod("onWebGet"), std::nullopt);
  EXPECT_EQ(routePatternOfMethod("onWebGetter"), std::nullopt);
}

TEST(MethodNames, WebSocketKeys) {
  // The key drops a leading /ws/ and keeps a trailing slash as an underscore. The method suffix
  // strips that slash, so "/ws/chat/" keys as "chat_" but dispatches to "chat".
  EXPECT_EQ(webSocketPathKey("/ws/chat"), "chat");
  EXPECT_EQ(webSocketPathKey("/ws/chat/"), "chat_");
  EXPECT_EQ(webSocketPathKey("/ws/chat/room"), "chat_room");
  EXPECT_EQ(webSocketPathKey("/live"), "_live");
  EXPECT_EQ(webSocketMethodSuffix("/ws/chat/"), "chat");
  EXPECT_EQ(webSocketMethodSuffix("/ws/a/b"), "a_b");
}

TEST(MethodNames, AppnameFromProgramPath) {
  // Only the last extension of the file name is removed. A leading dot does not start an
  // extension, and dots in folder names are ignored.
  EXPECT_EQ(appnameFromProgramPath("/opt/panel/webui.bin"), "webui");
  EXPECT_EQ(appnameFromProgramPath("/usr/bin/panel.run"), "panel");
  EXPECT_EQ(appnameFromProgramPath("./main"), "main");
  EXPECT_EQ(appnameFromProgramPath("/x/.hidden"), ".hidden");
  EXPECT_EQ(appnameFromProgramPath("/x/..a.tar.gz"), "..a.tar");
  EXPECT_EQ(appnameFromProgramPath("/my.dir/prog"), "prog");
}

TEST(RoutePatterns, WholePathMatches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    const char* path_group;  // nullptr: none expected
  };
  // A prefix or a partial match is not enough, so "/logi", "/loginx" and "/item/42x" all fail.
  const Case cases[] = {
      {"/login|/login/", "/login", true, nullptr},
      {"/login|/login/", "/login/", true, nullptr},
      {"/login|/login/", "/login/x", false, nullptr},
      {"/login|/login/", "/loginx", false, nullptr},
      {"/login|/login/", "/logi", false, nullptr},
      {"/static/(?P<path>.*)$", "/static/a/b.css", true, "a/b.css"},
      {"/static/(?P<path>.*)$", "/static", false, nullptr},
      {"/(?P<path>favicon\\.ico)$", "/favicon.ico", true, "favicon.ico"},
      {"/(?P<path>favicon\\.ico)$", "/faviconXico", false, nullptr},
      {"/", "/", true, nullptr},
      {"/", "/x", false, nullptr},
      {"/item/([0-9]+)", "/item/42", true, nullptr},
      {"/item/([0-9]+)", "/item/42x", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.path);
    RoutePattern pattern(c.pattern);
    PathGroups groups;
    EXPECT_EQ(pattern.match(c.path, groups), c.matches);
    if (c.path_group) {
      EXPECT_EQ(groups.kwargs["path"], c.path_group);
    }
  }
  RoutePattern positional("/item/([0-9]+)");
  PathGroups groups;
  ASSERT_TRUE(positional.match("/item/42", groups));
  EXPECT_EQ(groups.args, std::vector<std::string>{"42"});
  // A pattern that does not compile is reported as ValueError when it is constructed.
  EXPECT_THROW(RoutePattern("/bad(("), utils_base::ValueError);
}

}  // namespace
}  // namespace utils_web
