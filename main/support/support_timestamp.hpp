#pragma once
// The "timestamp" value of requests to the support server.
#include <chrono>
#include <cstdint>

namespace kiv_daemon {

// Milliseconds computed as the support server expects them: the current UTC
// calendar time read as if it were the host's local time (so a host ahead of
// UTC sends a smaller number, one behind UTC a larger one), with the
// microseconds as a fraction, times 1000 in double precision, truncated.
std::int64_t _getTimestamp();

// The same for a given moment; reads the local time-zone rules (TZ) each call.
std::int64_t timestampAt(std::chrono::system_clock::time_point moment);

}  // namespace kiv_daemon
