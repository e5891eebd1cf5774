#pragma once
// The daemon's standard descriptors 0, 1 and 2 at start.
namespace kiv_daemon {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so a
// daemon started with a standard stream closed (">&-", "<&-") cannot hand
// that number out to the next file or socket it opens: log lines would go
// into it, and commands would find it as their standard stream. Must run
// before anything opens a descriptor. Throws std::system_error when
// /dev/null cannot be opened.
void openClosedStandardDescriptors();

}  // namespace kiv_daemon
