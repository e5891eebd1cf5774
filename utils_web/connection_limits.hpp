#pragma once
// Limits on what a client may send, and how long it may take.
#include <chrono>
#include <cstddef>

namespace utils_web {

struct ConnectionLimits {
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::size_t websocket_message_limit = 1024 * 1024;
  // A new connection's first byte, and the rest of any request once its first
  // byte came, must arrive within this; an answer must make progress within it.
  std::chrono::seconds request_deadline{30};
  // How long a connection that has completed a request may wait for the next.
  std::chrono::seconds idle_timeout{300};
  // Open connections at most; 0 until `listen` derives it from the open-files limit.
  std::size_t max_connections = 0;
  // Bytes of request bodies held at once by all connections together.
  std::size_t body_budget = 32 * 1024 * 1024;
};

}  // namespace utils_web
