#pragma once
// What waits to be sent to WebSocket clients: each connection's queue of text
// messages, and one budget for the bytes queued for all clients of a server.
// A broadcast queues one text for every client, so its bytes count once.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive/list.hpp>

namespace utils_web {

class WebSocketOutputBudget;

using OutgoingText = std::shared_ptr<const std::string>;

// A server's default budget for what waits to be sent to its WebSocket clients.
inline constexpr std::size_t kWebSocketOutputBudget = 16 * 1024 * 1024;

// One connection's queue of outgoing text messages, shared between the
// handler object that fills it and the connection that drains it.
struct WebSocketOutbox
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  WebSocketOutbox(std::string path, std::shared_ptr<WebSocketOutputBudget> budget);
  // Out of the budget's list before `budget` may take the list with it.
  ~WebSocketOutbox() { unlink(); }
  WebSocketOutbox(const WebSocketOutbox&) = delete;
  WebSocketOutbox& operator=(const WebSocketOutbox&) = delete;

  std::string path;  // the request path, for log lines
  std::deque<OutgoingText> messages;
  std::size_t queued_bytes = 0;  // of `messages`
  std::size_t sending_bytes = 0;  // of the message on the wire
  bool sending = false;           // a message taken from `messages` is on the wire
  bool closing = false;
  std::function<void()> wake;   // set by the connection: new message or close
  std::function<void()> abort;  // set by the connection: drop the socket now
  std::shared_ptr<WebSocketOutputBudget> budget;

  // What the client has not read yet, the message on the wire included.
  std::size_t unread() const { return queued_bytes + sending_bytes; }
  // Ends the client now, saying why in the log: the socket is dropped and the
  // queue emptied; sends to it fail from now on.
  void drop(const std::string& why);
  // Gives back what is queued (the connection has ended).
  void clear();
};

// The bytes of all texts queued or on the wire for the clients of one server,
// each text counted once however many clients it waits for.
class WebSocketOutputBudget : public std::enable_shared_from_this<WebSocketOutputBudget> {
 public:
  explicit WebSocketOutputBudget(std::size_t limit) : limit(limit) {}

  // A text counted in this budget until the last of its holders lets it go.
  OutgoingText hold(std::string text);
  // While the texts held take more than `limit`, drops the client with the
  // most unread data (logged); a text that waits for no other client is given
  // back with it.
  void enforce();

  std::size_t used() const { return used_; }
  std::size_t limit;

 private:
  friend struct WebSocketOutbox;
  using Outboxes = boost::intrusive::list<WebSocketOutbox, boost::intrusive::constant_time_size<false>>;
  Outboxes outboxes_;
  std::size_t used_ = 0;
};

}  // namespace utils_web
