#include "main/monitor_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils_base/file_system.hpp"

namespace kiv_daemon {

namespace {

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

}  // namespace

MonitorFolderLock::MonitorFolderLock(const std::string& monitorDir) {
  const std::string path = monitorDir + "/.daemon.lock";  // plain joining, as for "run_once" and "log"
  // Neither a link nor a FIFO planted under that name is followed or waited on.
  file_ = utils_base::openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600, "open lock file");
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0) utils_base::throwSystemError("stat " + path);
  if (!S_ISREG(status.st_mode)) throw utils_base::RuntimeError("lock file " + path + " is not a regular file");

  struct flock lock = wholeFile(F_WRLCK);
  if (::fcntl(file_.get(), F_SETLK, &lock) == 0) return;
  const int err = errno;
  if (err != EACCES && err != EAGAIN) utils_base::throwSystemError("lock " + path, err);
  const std::string folder = monitorDir.empty() ? "/" : monitorDir;
  const pid_t holder = lockHolder(file_.get());
  throw MonitorFolderInUseError("monitor folder " + folder + " is in use by another daemon" +
                                (holder != 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                                ": not starting a second one");
}

}  // namespace kiv_daemon
