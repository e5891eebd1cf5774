#pragma once
// One daemon per monitor folder: two daemons on one folder would each run
// every script dropped there. The daemon holds a write lock on a file in the
// folder for as long as it lives; the system drops the lock when the process
// ends, however it ends.
#include <string>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

// Another process holds the monitor folder's lock.
class MonitorFolderInUseError : public utils_base::RuntimeError {
 public:
  using utils_base::RuntimeError::RuntimeError;
};

class MonitorFolderLock {
 public:
  // Locks the folder `monitorDir` (made already) through its file
  // ".daemon.lock", made when missing. MonitorFolderInUseError naming the
  // folder, and the holder's pid where the system tells it, when another
  // process holds the lock; std::system_error naming the file when it can not
  // be opened or locked. The lock is a process's own: a second lock of the
  // same folder in this process would succeed, and its end would drop both.
  explicit MonitorFolderLock(const std::string& monitorDir);

 private:
  utils_base::FileDescriptor file_;
};

}  // namespace kiv_daemon
