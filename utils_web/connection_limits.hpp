#pragma once
// Limits on what a client may send, and how long it may take.
#include <algorithm>
#include <chrono>
#include <cstddef>

namespace utils_web {

struct ConnectionLimits {
  // The request line, the header fields and the blank line after them. Cookies
  // are shared by every port of a host, so a browser that also uses other web
  // applications there may send tens of KiB of them.
  std::size_t header_limit = 64 * 1024;
  std::size_t request_line_limit = 8 * 1024;
  // Each field costs bookkeeping beyond its bytes; browsers send a few dozen.
  std::size_t header_field_limit = 100;
  std::size_t body_limit = 1024 * 1024;
  std::size_t websocket_message_limit = 1024 * 1024;
  // A new connection's first byte, and the rest of any request once its first
  // byte came, must arrive within this; an answer must make progress within it.
  std::chrono::seconds request_deadline{30};
  // How long a connection that has completed a request may wait for the next.
  std::chrono::seconds idle_timeout{300};
  // Open connections at most, whatever the open-files limit; `listen` lowers
  // it to what that limit leaves room for. A connection receiving a request
  // holds about header_limit + 20 KiB at most (its read buffer, or the parsed
  // fields), so a server full of partial requests holds about 22 MiB for them,
  // besides the budgets below (measured by bench/fill_partial_requests.py).
  std::size_t max_connections = 256;
  // The places of one client address that a full server keeps for it (see
  // ConnectionTable); 0 for a quarter of max_connections. While places are
  // free, an address may hold more.
  std::size_t max_connections_per_address = 0;
  // Bytes of request bodies and of WebSocket messages being received, held at
  // once by all connections together.
  std::size_t body_budget = 32 * 1024 * 1024;

  std::size_t perAddressCap() const {
    return std::max<std::size_t>(max_connections_per_address ? max_connections_per_address : max_connections / 4, 1);
  }
};

}  // namespace utils_web
