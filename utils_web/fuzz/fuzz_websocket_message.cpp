// WebSocket messages as a client may send them: decoded, checked against a
// handler's declared members, handed to a handler that sends back what it
// received, and encoded as the reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils_base/errors.hpp"
#include "utils_web/websocket_message.hpp"

namespace {

const utils_web::WebSocketMembers kDeclared[] = {
    {.required = {"text"}, .optional = {"reply"}},
    {.any_member = true},
    {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  nlohmann::json members;
  try {
    members = utils_web::decodeWebSocketMessage(message, false);
  } catch (const utils_base::ValueError&) {
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (utils_web::jsonNestingDepth(members.dump(), utils_web::kMaxWebSocketNesting) > utils_web::kMaxWebSocketNesting) {
    __builtin_trap();
  }
  for (const auto& declared : kDeclared) {
    try {
      utils_web::checkWebSocketMembers("onWebSocketMessage_fuzz", declared, members);
    } catch (const utils_base::ValueError&) {
      continue;
    }
    // A handler that answers with what it was sent: every member, then the object whole.
    try {
      for (const auto& [key, value] : members.items()) {
        const nlohmann::json reply = value;
        (void)utils_web::encodeWebSocketReply(reply.is_object() || reply.is_string() ? reply
                                                                                      : nlohmann::json{{key, reply}});
      }
      const std::string text = utils_web::encodeWebSocketReply(members);
      if (nlohmann::json::parse(text) != members && !text.empty()) {
        // Numbers that do not round-trip (NaN cannot appear in parsed JSON) would show here.
        const auto again = nlohmann::json::parse(text);
        if (again.dump() != text) __builtin_trap();
      }
    } catch (const nlohmann::json::type_error&) {
      // Text that is not UTF-8 cannot be encoded; the dispatch aborts the connection then.
    }
  }
  return 0;
}
