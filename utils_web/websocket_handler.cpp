#include "utils_web/websocket_handler.hpp"

#include "utils_base/errors.hpp"

namespace utils_web {
namespace {
// A client that reads this much less than it is sent is dropped, so that one
// stalled browser cannot grow the process without bound.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
}  // namespace

WebSocketHandler::WebSocketHandler(SimpleWebServer& server, std::string request_path,
                                   std::shared_ptr<WebSocketOutbox> outbox)
    : server_(&server), request_path_(std::move(request_path)), outbox_(std::move(outbox)) {}

void WebSocketHandler::write_message(std::string text) {
  if (outbox_->closing) throw WebSocketClosedError();
  if (outbox_->queued_bytes + text.size() > kMaxQueuedBytes) {
    if (outbox_->abort) outbox_->abort();
    outbox_->closing = true;
    return;
  }
  outbox_->queued_bytes += text.size();
  outbox_->messages.push_back(std::move(text));
  if (outbox_->wake) outbox_->wake();
}

void WebSocketHandler::write_message(const nlohmann::json& object) {
  if (object.is_string()) {
    write_message(object.get<std::string>());
    return;
  }
  if (!object.is_object()) throw utils_base::ValueError("a WebSocket message must be a text or a JSON object");
  write_message(object.dump());
}

bool WebSocketHandler::check_origin(std::string_view /*origin*/) const { return true; }

}  // namespace utils_web
