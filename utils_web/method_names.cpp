/*
 * Maps between handler method names, route patterns and request paths by stripping prefixes or one
 * trailing slash and swapping "/" with "_". Each route pattern accepts its path both with and
 * without a trailing slash, joined by "|".
 */
#include "utils_web/method_names.hpp"

#include <algorithm>

namespace utils_web {
namespace {

std::string slashesToUnderscores(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string underscoresToSlashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', '/');
  return out;
}

std::string_view withoutWsPrefix(std::string_view path) {
  // Only a leading "/ws/" is removed, so "/wsx" is left as it is.
  if (path.substr(0, 4) == "/ws/") path.remove_prefix(4);
  return path;
}

}  // namespace

std::string transformedPath(std::string_view request_path) {
  // Only one slash is removed, so "/a//" becomes "_a_".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  return slashesToUnderscores(request_path);
}

std::optional<std::string> routePatternOfMethod(std::string_view name) {
  std::string route;
  if (name.substr(0, kWebSocketPrefix.size()) == kWebSocketPrefix) {
    // The prefix ends in "_", so "onWebSocketMessage_chat" first becomes "/ws_chat" and then
    // "/ws/chat".
    route = underscoresToSlashes("/ws_" + std::string(name.substr(kWebSocketPrefix.size())));
  } else if (name.substr(0, kGetPrefix.size() + 1) == std::string(kGetPrefix) + "_") {
    route = "/" + underscoresToSlashes(name.substr(kGetPrefix.size() + 1));
  } else if (name.substr(0, kPostPrefix.size() + 1) == std::string(kPostPrefix) + "_") {
    route = "/" + underscoresToSlashes(name.substr(kPostPrefix.size() + 1));
  } else {
    return std::nullopt;
  }
  return route + "|" + route + "/";
}

std::string webSocketPathKey(std::string_view request_path) {
  return slashesToUnderscores(withoutWsPrefix(request_path));
}

std::string webSocketMethodSuffix(std::string_view request_path) {
  std::string_view rest = withoutWsPrefix(request_path);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return slashesToUnderscores(rest);
}

std::string appnameFromProgramPath(std::string_view program_path) {
  std::size_t slash = program_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  // Leading dots are not an extension. In ".hidden" the last dot (0) is not after the first other
  // character (1), so the name stays whole. "webui.bin" is cut at 5, and "a.b.c" loses only its
  // last extension.
  std::size_t first = base.find_first_not_of('.');
  if (first != std::string_view::npos) {
    std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos && dot > first) base = base.substr(0, dot);
  }
  return std::string(base);
}

}  // namespace utils_web
