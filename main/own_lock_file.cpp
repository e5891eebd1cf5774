/*
 * Opens or creates a lock file under a folder descriptor and returns it only when it is a regular
 * file owned by the effective user. Each failure comes back as text in problem, with errno in
 * error only when openat itself failed.
 */
#include "main/own_lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv_daemon {

OwnLockFile openOwnLockFile(int folder, const char* name, int access) {
  constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  utils_base::FileDescriptor file(::openat(folder, name, access | kFlags, 0600));
  if (!file) {
    const int err = errno;
    return {.problem = std::strerror(err), .error = err};
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return {.problem = std::strerror(errno)};
  if (!S_ISREG(status.st_mode)) return {.problem = "not a regular file"};
  if (status.st_uid != ::geteuid()) {
    return {.problem = "owned by uid " + std::to_string(status.st_uid) + ", not by the daemon's user"};
  }
  return {.file = std::move(file)};
}

}  // namespace kiv_daemon
