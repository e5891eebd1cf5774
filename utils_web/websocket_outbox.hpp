#pragma once
// What waits to be sent to WebSocket clients: each connection's queue of text
// messages, and one budget for the bytes that the clients of a server wait
// for. A text queued for many clients (a broadcast) counts once.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/intrusive/list.hpp>

namespace utils_web {

class WebSocketOutputBudget;

// A text on its way to WebSocket clients, shared by every queue it waits in.
// It counts in its budget while a client waits for it: queued for a client
// still open, or on the wire to a client whose socket is not closed yet. What
// a sender holds is not output that waits.
class OutgoingText {
 public:
  OutgoingText() = default;
  // A text counted in no budget.
  explicit OutgoingText(std::string text);

  const std::string& operator*() const { return shared_->text; }
  const std::string* operator->() const { return &shared_->text; }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  friend class WebSocketOutputBudget;
  friend struct WebSocketOutbox;
  struct Shared {
    std::string text;
    std::shared_ptr<WebSocketOutputBudget> budget;  // null: counted nowhere
    std::size_t waiting = 0;  // its places in clients' queues and on their wires
    bool refused = false;     // too large for its budget, and said so
  };
  explicit OutgoingText(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // One place more, or one fewer, in a client's queue or on its wire.
  void enterQueue() const;
  void leaveQueue() const;

  std::shared_ptr<Shared> shared_;
};

// A server's default budget for what waits to be sent to its WebSocket clients.
inline constexpr std::size_t kWebSocketOutputBudget = 16 * 1024 * 1024;

// One connection's queue of outgoing text messages, shared between the
// handler object that fills it and the connection that drains it.
struct WebSocketOutbox
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
  WebSocketOutbox(std::string path, std::shared_ptr<WebSocketOutputBudget> budget);
  // Gives back what it holds, and leaves the budget's list before `budget`
  // may take the list with it.
  ~WebSocketOutbox() {
    socketClosed();
    unlink();
  }
  WebSocketOutbox(const WebSocketOutbox&) = delete;
  WebSocketOutbox& operator=(const WebSocketOutbox&) = delete;

  std::string path;  // the request path, for log lines
  std::deque<OutgoingText> messages;
  std::size_t queued_bytes = 0;  // of `messages`
  OutgoingText on_wire;          // taken from `messages`, being written
  bool closing = false;          // set by close()
  std::function<void()> wake;   // set by the connection: new message or close
  std::function<void()> abort;  // set by the connection: drop the socket now
  std::shared_ptr<WebSocketOutputBudget> budget;

  bool sending() const { return static_cast<bool>(on_wire); }
  // What the client has not read yet, the message on the wire included.
  std::size_t unread() const { return queued_bytes + (on_wire ? on_wire->size() : 0); }

  // Adds `text` at the end of an open queue.
  void queue(const OutgoingText& text);
  // The first message, now the one on the wire. The writer keeps the copy it
  // gets until its write has ended; the outbox lets go of its own in sent()
  // or socketClosed().
  OutgoingText takeNext();
  // The message on the wire is written, or its write has failed.
  void sent();
  // Sends end here: what waits is given back to the budget at once. The
  // message on the wire counts until its write ends: the client may still
  // read it, or never.
  void close();
  // close(), and the socket is closed: the write on the wire ends with an
  // error, so its message counts no more either.
  void socketClosed();
  // Ends the client now, saying why in the log: the socket is dropped and
  // what waited for it given back; sends to it fail from now on.
  void drop(const std::string& why);
};

// The bytes of all texts that the clients of one server wait for, each text
// counted once however many clients it waits for.
class WebSocketOutputBudget : public std::enable_shared_from_this<WebSocketOutputBudget> {
 public:
  explicit WebSocketOutputBudget(std::size_t limit) : limit(limit) {}

  // `text`, counted in this budget while clients wait for it.
  OutgoingText hold(std::string text);
  // False for a text larger than the whole budget: it is not to be queued,
  // and no client is dropped for it. The first refusal of each text is logged,
  // naming what it was: what() gives, say, "message to /ws/chat".
  template <class What>
  bool admits(const OutgoingText& text, What what) {
    if (text->size() <= limit) return true;
    if (!text.shared_->refused) {
      text.shared_->refused = true;
      logRefusal(text->size(), what());
    }
    return false;
  }
  // While clients wait for more than `limit` bytes, drops the client with the
  // most unread data (logged), a client that has closed but still has a
  // message on the wire among them. Waits for the end of a Batch.
  void enforce();

  // Sends made while a Batch lives are enforced once, by end(): a broadcast's
  // text then waits in all its clients' queues, and none of them is dropped
  // part-way through its walk, which would end the walk at that client.
  class Batch {
   public:
    explicit Batch(WebSocketOutputBudget* budget) : budget_(budget) {
      if (budget_) ++budget_->batches_;
    }
    ~Batch() {
      if (budget_) --budget_->batches_;
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    void end() {
      if (WebSocketOutputBudget* budget = std::exchange(budget_, nullptr)) {
        --budget->batches_;
        budget->enforce();
      }
    }

   private:
    WebSocketOutputBudget* budget_;
  };

  std::size_t used() const { return used_; }
  std::size_t limit;

 private:
  friend class OutgoingText;
  friend struct WebSocketOutbox;
  void logRefusal(std::size_t bytes, const std::string& what) const;

  using Outboxes = boost::intrusive::list<WebSocketOutbox, boost::intrusive::constant_time_size<false>>;
  Outboxes outboxes_;
  std::size_t used_ = 0;
  int batches_ = 0;
};

}  // namespace utils_web
