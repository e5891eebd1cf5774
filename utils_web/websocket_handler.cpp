#include "utils_web/websocket_handler.hpp"

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/websocket_message.hpp"

namespace utils_web {
namespace {
// A client that reads this much less than it is sent is dropped, so that one
// stalled browser cannot grow the process without bound.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
}  // namespace

WebSocketHandler::WebSocketHandler(std::string request_path, std::shared_ptr<WebSocketOutbox> outbox)
    : request_path_(std::move(request_path)), outbox_(std::move(outbox)) {}

OutgoingText WebSocketHandler::holdText(std::string text) const {
  if (outbox_->budget) return outbox_->budget->hold(std::move(text));
  return OutgoingText(std::move(text));
}

void WebSocketHandler::write_message(std::string text) {
  if (outbox_->closing) throw WebSocketClosedError();
  write_message(holdText(std::move(text)));
}

void WebSocketHandler::write_message(const OutgoingText& text) {
  WebSocketOutbox& outbox = *outbox_;
  if (outbox.closing) throw WebSocketClosedError();
  if (outbox.budget &&
      !outbox.budget->admits(text, [&] { return "message to " + utils_base::logValue(outbox.path); })) {
    return;
  }
  // What waits behind the message on the wire, or behind the one about to go.
  std::size_t behind = outbox.queued_bytes;
  if (!outbox.sending() && !outbox.messages.empty()) behind -= outbox.messages.front()->size();
  if (behind > 0 && behind + text->size() > kMaxQueuedBytes) {
    outbox.drop(std::to_string(behind) + " bytes wait unread");
    return;
  }
  outbox.queue(text);
  if (outbox.wake) outbox.wake();
  if (outbox.budget) outbox.budget->enforce();
}

void WebSocketHandler::write_message(const nlohmann::json& object) {
  write_message(encodeWebSocketReply(object));
}

bool WebSocketHandler::check_origin(std::string_view /*origin*/) const { return true; }

}  // namespace utils_web
