#pragma once
// The naming contract between handler methods, routes and request paths.
#include <optional>
#include <string>
#include <string_view>

namespace utils_web {

inline constexpr std::string_view kGetPrefix = "onWebGet";
inline constexpr std::string_view kPostPrefix = "onWebPost";
inline constexpr std::string_view kWebSocketPrefix = "onWebSocketMessage_";

// Request path to the part after "onWebGet"/"onWebPost": one trailing "/"
// removed, then every "/" as "_" ("/login/" -> "_login", "/" -> "").
std::string transformedPath(std::string_view request_path);

// Route pattern of a handler method name: "onWebGet_a_b" -> "/a/b|/a/b/",
// "onWebSocketMessage_chat" -> "/ws/chat|/ws/chat/"; nullopt for other names.
std::optional<std::string> routePatternOfMethod(std::string_view method_name);

// The path key of a WebSocket connection: "/ws/" removed from the front, every
// "/" as "_" ("/ws/chat/" -> "chat_").
std::string webSocketPathKey(std::string_view request_path);

// The suffix after "onWebSocketMessage_": like the path key, but one trailing
// "/" removed first ("/ws/chat/" -> "chat").
std::string webSocketMethodSuffix(std::string_view request_path);

// The application name for a program path: last component, extension removed
// ("/opt/panel/webui.bin" -> "webui", "./main" -> "main", "/x/.hidden" -> ".hidden").
std::string appnameFromProgramPath(std::string_view program_path);

}  // namespace utils_web
