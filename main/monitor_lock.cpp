#include "main/monitor_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "main/monitor_folders.hpp"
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
  // Neither a link nor a FIFO under that name is followed or waited on.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileDescriptor file(::openat(folder.get(), kMonitorLockName, kFlags, 0600));
  if (!file) {
    if (errno == ENOENT) return std::nullopt;  // "run_once" was removed meanwhile
    return goOnWithout(path, std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return goOnWithout(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return goOnWithout(path, "not a regular file");
  if (status.st_uid != ::geteuid()) {
    return goOnWithout(path, "owned by uid " + std::to_string(status.st_uid) + ", not by the daemon's user");
  }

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
