/*
 * Turns a text WebSocket message into a JSON object, checks its member names against what a
 * handler method declares, and encodes replies. decodeWebSocketMessage scans the nesting depth
 * before parsing, so the recursive parser never sees input nested deeper than
 * kMaxWebSocketNesting. checkWebSocketMembers then runs on the object it returns. Refusals are
 * ValueError, except the parser's own parse_error.
 */
#include "utils_web/websocket_message.hpp"

#include <algorithm>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_web {

std::size_t jsonNestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  // The scan does not validate JSON; it only tracks depth outside strings.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" inside a string does not end it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        // Stops early: with limit 64, the 65th opener returns 65 without scanning the rest.
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        // A stray closer never underflows: "]]{" still gives depth 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

nlohmann::json decodeWebSocketMessage(std::string_view message, bool binary) {
  if (binary) throw utils_base::ValueError("a binary WebSocket message cannot name members");
  if (jsonNestingDepth(message, kMaxWebSocketNesting) > kMaxWebSocketNesting) {
    throw utils_base::ValueError("a WebSocket message may nest at most " + std::to_string(kMaxWebSocketNesting) +
                                 " levels deep");
  }
  nlohmann::json members = nlohmann::json::parse(message);
  if (!members.is_object()) throw utils_base::ValueError("a WebSocket message must be a JSON object");
  return members;
}

void checkWebSocketMembers(const std::string& method, const WebSocketMembers& declared, const nlohmann::json& members) {
  // With any_member, unknown names pass, but required members are still enforced below.
  if (!declared.any_member) {
    for (const auto& [key, value] : members.items()) {
      (void)value;
      const bool known = std::find(declared.required.begin(), declared.required.end(), key) != declared.required.end() ||
                         std::find(declared.optional.begin(), declared.optional.end(), key) != declared.optional.end();
      if (!known) throw utils_base::ValueError(method + "() got an unexpected member '" + utils_base::logValue(key) + "'");
    }
  }
  for (const auto& key : declared.required) {
    if (!members.contains(key)) throw utils_base::ValueError(method + "() missing required member '" + key + "'");
  }
}

std::string encodeWebSocketReply(const nlohmann::json& value) {
  // A string goes out as raw text, not JSON-quoted: "hi" is sent as hi.
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) throw utils_base::ValueError("a WebSocket message must be a text or a JSON object");
  return value.dump();
}

}  // namespace utils_web
