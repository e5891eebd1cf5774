#include "main/monitor_lock.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "main/monitor_folders.hpp"
#include "main/own_lock_file.hpp"
#include "utils_base/logger.hpp"

namespace kiv_daemon {

namespace {

using utils_base::FileDescriptor;

struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;  // l_start 0 and l_len 0: the whole file, however long
}

// The pid that holds a write lock on `file`, or 0 when the system does not
// tell it (a holder in another pid namespace, or one that has just ended).
pid_t lockHolder(int file) {
  struct flock lock = wholeFile(F_WRLCK);
  if (::fcntl(file, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
  return lock.l_pid > 0 ? lock.l_pid : 0;
}

// "run_once" opened, when it and the monitor folder above it pass the trust
// check that the scripts pass; none otherwise (the pass says why). The lock
// file is opened in the descriptor that was checked.
FileDescriptor trustedRunOnceOrNone(const std::string& monitorDir) {
  try {
    return openTrustedRunOnce(monitorDir);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

MonitorFolderLock::MonitorFolderLock(std::string monitorDir) : monitorDir_(std::move(monitorDir)) {}

std::optional<std::string> MonitorFolderLock::claim() {
  if (file_ || givenUp_) return std::nullopt;
  const FileDescriptor folder = trustedRunOnceOrNone(monitorDir_);
  if (!folder) return std::nullopt;

  const std::string path = monitorDir_ + "/run_once/" + kMonitorLockName;
  // A record lock for writing needs the file open for writing.
  OwnLockFile opened = openOwnLockFile(folder.get(), kMonitorLockName, O_RDWR);
  if (!opened.file) {
    if (opened.error == ENOENT) return std::nullopt;  // "run_once" was removed meanwhile
    return goOnWithout(path, opened.problem);
  }
  FileDescriptor file = std::move(opened.file);

  struct flock lock = wholeFile(F_WRLCK);
  if (::fcntl(file.get(), F_SETLK, &lock) == 0) {
    file_ = std::move(file);
    return std::nullopt;
  }
  const int err = errno;
  // Any other error: the file system keeps no record locks (ENOLCK,
  // EOPNOTSUPP, ENOSYS, EINVAL, ...).
  if (err != EACCES && err != EAGAIN) return goOnWithout(path, std::strerror(err));
  const pid_t holder = lockHolder(file.get());
  return "monitor folder " + (monitorDir_.empty() ? std::string("/") : monitorDir_) +
         " is in use by another daemon" + (holder != 0 ? " (pid " + std::to_string(holder) + ")" : std::string());
}

std::optional<std::string> MonitorFolderLock::goOnWithout(const std::string& path, const std::string& why) {
  utils_base::logger.warning("can not lock " + path + " (" + why + "): a second daemon on " +
                             (monitorDir_.empty() ? std::string("/") : monitorDir_) +
                             " would not be kept from running its scripts too");
  givenUp_ = true;
  return std::nullopt;
}

}  // namespace kiv_daemon
