#pragma once
// What a WebSocket message turns into before a handler method sees it, and
// what a reply goes out as. No connection is needed here, so the fuzzer can
// take these alone.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace utils_web {

// What a WebSocket handler method takes from the message's JSON object.
// A member outside `required` and `optional` (unless `any_member`) or a missing
// required member fails the dispatch, which aborts the connection.
struct WebSocketMembers {
  std::vector<std::string> required;
  std::vector<std::string> optional;
  bool any_member = false;
};

// Arrays and objects nest at most this deep in a message: copying and encoding
// a value recurse once per level, and the stack must hold out.
inline constexpr std::size_t kMaxWebSocketNesting = 64;

// The deepest nesting of arrays and objects in a JSON text (strings skipped);
// stops counting once past `limit`.
std::size_t jsonNestingDepth(std::string_view text, std::size_t limit);

// The members of a text message holding a JSON object. ValueError for a binary
// message, a nesting deeper than kMaxWebSocketNesting or JSON that is not an
// object; nlohmann::json::parse_error for text that is not JSON.
nlohmann::json decodeWebSocketMessage(std::string_view message, bool binary);

// ValueError naming `method` for a member it does not take or a required member missing.
void checkWebSocketMembers(const std::string& method, const WebSocketMembers& declared, const nlohmann::json& members);

// A reply as it goes out: a text unchanged, an object as its JSON encoding;
// ValueError for any other kind of value.
std::string encodeWebSocketReply(const nlohmann::json& value);

}  // namespace utils_web
