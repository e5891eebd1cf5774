#include "utils_web/websocket_outbox.hpp"

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_web {

WebSocketOutbox::WebSocketOutbox(std::string path, std::shared_ptr<WebSocketOutputBudget> budget)
    : path(std::move(path)), budget(std::move(budget)) {
  if (this->budget) this->budget->outboxes_.push_back(*this);
}

void WebSocketOutbox::drop(const std::string& why) {
  utils_base::logger.warning("WebSocket client " + utils_base::logValue(path) + " dropped: " + why);
  if (abort) abort();
  closing = true;
  clear();
}

void WebSocketOutbox::clear() {
  messages.clear();
  queued_bytes = 0;
}

namespace {

// A text and the budget it is counted in, given back when the last holder goes.
struct CountedText {
  CountedText(std::string text, std::shared_ptr<WebSocketOutputBudget> budget, std::size_t& used)
      : text(std::move(text)), budget(std::move(budget)), used(&used) {
    *this->used += this->text.size();
  }
  ~CountedText() { *used -= text.size(); }
  CountedText(const CountedText&) = delete;
  CountedText& operator=(const CountedText&) = delete;

  std::string text;
  std::shared_ptr<WebSocketOutputBudget> budget;  // keeps `used` alive
  std::size_t* used;
};

}  // namespace

OutgoingText WebSocketOutputBudget::hold(std::string text) {
  auto counted = std::make_shared<CountedText>(std::move(text), shared_from_this(), used_);
  return OutgoingText(counted, &counted->text);
}

void WebSocketOutputBudget::enforce() {
  // A dropped client's message on the wire is given back once its write is
  // cancelled, a moment later: count it as gone already, so that no further
  // client is dropped for it.
  std::size_t leaving = 0;
  while (used_ > limit + leaving) {
    WebSocketOutbox* most = nullptr;
    for (WebSocketOutbox& outbox : outboxes_) {
      if (!outbox.closing && outbox.unread() > 0 && (!most || outbox.unread() > most->unread())) most = &outbox;
    }
    if (!most) return;
    leaving += most->sending_bytes;
    most->drop(std::to_string(most->unread()) + " bytes wait unread, and the output for all clients is over " +
               std::to_string(limit) + " bytes");
  }
}

}  // namespace utils_web
