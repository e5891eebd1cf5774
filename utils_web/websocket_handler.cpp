#include "utils_web/websocket_handler.hpp"

#include "utils_base/errors.hpp"
#include "utils_base/logger.hpp"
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

void WebSocketHandler::write_message(std::string text) {
  if (outbox_->closing) throw WebSocketClosedError();
  // What waits behind the message on the wire, or behind the one about to go.
  std::size_t behind = outbox_->queued_bytes;
  if (!outbox_->sending && !outbox_->messages.empty()) behind -= outbox_->messages.front().size();
  if (behind > 0 && behind + text.size() > kMaxQueuedBytes) {
    utils_base::logger.warning("WebSocket client " + utils_base::escapeControlChars(request_path_) + " dropped: " +
                               std::to_string(behind) + " bytes wait unread");
    if (outbox_->abort) outbox_->abort();
    outbox_->closing = true;
    return;
  }
  outbox_->queued_bytes += text.size();
  outbox_->messages.push_back(std::move(text));
  if (outbox_->wake) outbox_->wake();
}

void WebSocketHandler::write_message(const nlohmann::json& object) {
  write_message(encodeWebSocketReply(object));
}

bool WebSocketHandler::check_origin(std::string_view /*origin*/) const { return true; }

}  // namespace utils_web
