#pragma once
// One daemon per monitor folder: two daemons on one folder would each run
// every script dropped there. The daemon holds a write lock on the file
// "run_once/.kiv_daemon.lock" for as long as it lives; the system drops the
// lock when the process ends, however it ends (the lock is the process's
// own: a script that outlives its daemon does not keep it).
//
// The lock is only looked for in a folder that passes the scripts' trust
// check: where someone else may write, the lock file could be planted or
// held by them, and the scripts of such a folder are refused anyway. The
// file lies in "run_once", which the daemon's user writes in every layout
// the check accepts (the monitor folder itself may belong to root), under
// a name beginning with "." that is never taken for a script.
#include <optional>
#include <string>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

// The lock file's name in "run_once".
inline constexpr const char* kMonitorLockName = ".kiv_daemon.lock";

// Another process holds the monitor folder's lock.
class MonitorFolderInUseError : public utils_base::RuntimeError {
 public:
  using utils_base::RuntimeError::RuntimeError;
};

class MonitorFolderLock {
 public:
  // Nothing is looked at or taken before the first claim.
  explicit MonitorFolderLock(std::string monitorDir);

  // Takes the lock unless this object holds it already. Returns why the
  // folder's scripts must not run: "monitor folder <folder> is in use by
  // another daemon" and the holder's pid where the system tells it, when
  // another process holds the lock. None otherwise:
  // - the lock is held by this object;
  // - "run_once" or the monitor folder is missing or not trusted: nothing is
  //   taken, and the next claim looks again;
  // - the lock cannot be had here (the file cannot be made, is no regular
  //   file of the daemon's user, or its file system has no record locks):
  //   one warning, and later claims go on without.
  // The lock belongs to the process: a second object on the same folder in
  // this process would be granted it too, and its end would drop both.
  std::optional<std::string> claim();

  bool held() const { return static_cast<bool>(file_); }

 private:
  std::optional<std::string> goOnWithout(const std::string& path, const std::string& why);

  std::string monitorDir_;
  utils_base::FileDescriptor file_;
  bool givenUp_ = false;
};

}  // namespace kiv_daemon
