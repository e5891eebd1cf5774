#include "utils_web/websocket_outbox.hpp"

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_web {

OutgoingText::OutgoingText(std::string text) : shared_(std::make_shared<Shared>(Shared{.text = std::move(text)})) {}

void OutgoingText::enterQueue() const {
  if (shared_->waiting++ == 0 && shared_->budget) shared_->budget->used_ += shared_->text.size();
}

void OutgoingText::leaveQueue() const {
  if (--shared_->waiting == 0 && shared_->budget) shared_->budget->used_ -= shared_->text.size();
}

WebSocketOutbox::WebSocketOutbox(std::string path, std::shared_ptr<WebSocketOutputBudget> budget)
    : path(std::move(path)), budget(std::move(budget)) {
  if (this->budget) this->budget->outboxes_.push_back(*this);
}

void WebSocketOutbox::queue(const OutgoingText& text) {
  messages.push_back(text);
  queued_bytes += text->size();
  text.enterQueue();
}

OutgoingText WebSocketOutbox::takeNext() {
  on_wire = std::move(messages.front());
  messages.pop_front();
  queued_bytes -= on_wire->size();
  return on_wire;
}

void WebSocketOutbox::sent() {
  if (!on_wire) return;  // its socket was closed meanwhile: given back then
  on_wire.leaveQueue();
  on_wire = {};
}

void WebSocketOutbox::close() {
  if (closing) return;
  closing = true;
  for (const OutgoingText& text : messages) text.leaveQueue();
  messages.clear();
  queued_bytes = 0;
}

void WebSocketOutbox::socketClosed() {
  close();
  sent();
}

void WebSocketOutbox::drop(const std::string& why) {
  utils_base::logger.warning("WebSocket client " + utils_base::logValue(path) + " dropped: " + why);
  if (abort) abort();
  // Without a connection there is no write on the wire either.
  socketClosed();
}

OutgoingText WebSocketOutputBudget::hold(std::string text) {
  return OutgoingText(std::make_shared<OutgoingText::Shared>(
      OutgoingText::Shared{.text = std::move(text), .budget = shared_from_this()}));
}

void WebSocketOutputBudget::logRefusal(std::size_t bytes, const std::string& what) const {
  utils_base::logger.warning("WebSocket " + what + " not sent: its " + std::to_string(bytes) + " bytes are over the " +
                             std::to_string(limit) + " bytes of output for all clients");
}

void WebSocketOutputBudget::enforce() {
  if (batches_ > 0) return;
  // Each drop gives back what waited only for the client dropped, at once: its
  // socket is closed, so its write on the wire is over too. A text that other
  // clients wait for stays counted until the last of them goes.
  while (used_ > limit) {
    WebSocketOutbox* most = nullptr;
    for (WebSocketOutbox& outbox : outboxes_) {
      if (outbox.unread() > 0 && (!most || outbox.unread() > most->unread())) most = &outbox;
    }
    if (!most) return;
    most->drop(std::to_string(most->unread()) + " bytes wait unread, and the output for all clients is over " +
               std::to_string(limit) + " bytes");
  }
}

}  // namespace utils_web
