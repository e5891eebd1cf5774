#pragma once
// The WebSocket handler object: one per connection on a WebSocket route.
// Sends are queued and written by the connection in order; a send never waits.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils_web/http_error.hpp"
#include "utils_web/websocket_outbox.hpp"

namespace utils_web {

class WebSocketHandler {
 public:
  WebSocketHandler(std::string request_path, std::shared_ptr<WebSocketOutbox> outbox);
  WebSocketHandler(const WebSocketHandler&) = delete;
  WebSocketHandler& operator=(const WebSocketHandler&) = delete;

  // The request path as received (no query string, not percent-decoded).
  const std::string& request_path() const { return request_path_; }

  // Queues one text message: a text unchanged, a JSON object as its encoding.
  // Throws WebSocketClosedError when the connection is closed or closing,
  // ValueError for any other JSON kind, nlohmann::json::type_error for values
  // that cannot be encoded. A client that lets more than 4 MiB pile up unread
  // behind the message it is being sent is dropped (and that is logged). A
  // message larger than the server's whole budget for WebSocket output is not
  // sent (logged) and drops no client; a smaller one of any size is sent, and
  // when the output that open clients wait for then goes over the budget, the
  // clients with the most unread data are dropped (and logged) until it fits.
  void write_message(std::string text);
  void write_message(const nlohmann::json& object);
  void write_message(const char* text) { write_message(std::string(text)); }
  // Queues a text that other clients may be sent too (a broadcast): its bytes
  // count once in the budget, made by holdText.
  void write_message(const OutgoingText& text);
  // `text`, counted in the budget of this client's server while clients wait for it.
  OutgoingText holdText(std::string text) const;
  bool closed() const { return outbox_->closing; }

  // Always true: any origin, or none, is accepted.
  bool check_origin(std::string_view origin) const;

  // The path key set when the connection opens; broadcasts select by it.
  std::string _uri_of_path;

 private:
  std::string request_path_;
  std::shared_ptr<WebSocketOutbox> outbox_;
};

}  // namespace utils_web
