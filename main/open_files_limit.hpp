#pragma once
// The daemon's open-files limit. Every browser connection and every
// connection to the support server holds a descriptor; the usual soft limit
// (1024) is far below what the system lets a process have.

namespace kiv_daemon {

// Raises the soft open-files limit to the hard one. A failure only logs a
// warning: the daemon runs on with the limit it has.
void raiseOpenFilesLimit();

}  // namespace kiv_daemon
