/*
 * Looks at one "run_once" entry without ever blocking: it holds the entry through an O_PATH
 * descriptor for its identity, follows a symbolic link with stat, refuses anything that is not a
 * regular file before opening it, then opens it read-only and non-blocking and checks the type
 * again on that descriptor. A name that vanishes at either open gives none; a failing stat throws.
 */
#include "main/script_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

namespace {

// The refusal text for a non-regular type; any type not named here gets the plain text.
std::string notRegular(mode_t mode) {
  if (S_ISFIFO(mode)) return "not a regular file but a FIFO";
  if (S_ISDIR(mode)) return "not a regular file but a folder";
  if (S_ISSOCK(mode)) return "not a regular file but a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file but a device";
  return "not a regular file";
}

std::string errorText(int err) { return std::generic_category().message(err); }

}  // namespace

FileIdentity identityOf(const struct stat& status) { return {.device = status.st_dev, .inode = status.st_ino}; }

std::optional<ExaminedScript> examineScript(const std::string& path) {
  // O_PATH opens nothing (a FIFO does not wait) and holds a link itself.
  utils_base::FileDescriptor held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held) {
    // The name went away after it was listed: not an error, just nothing to run.
    if (errno == ENOENT) return std::nullopt;
    utils_base::throwSystemError("stat " + path);
  }
  struct stat entry {};
  if (::fstat(held.get(), &entry) != 0) utils_base::throwSystemError("stat " + path);
  ExaminedScript script{.entry = identityOf(entry), .isLink = S_ISLNK(entry.st_mode), .held = std::move(held)};
  // Starts as the entry's own status; for a link, stat below replaces it with the target's.
  struct stat file = entry;
  if (S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &file) != 0) {
    script.refusal = "a link that leads to no file (" + errorText(errno) + ")";
    return script;
  }
  // Told apart before any open: a FIFO or a device is never opened at all.
  if (!S_ISREG(file.st_mode)) {
    script.refusal = notRegular(file.st_mode);
    return script;
  }
  // O_NONBLOCK keeps this open from waiting when a FIFO has taken the name since the stat above.
  const utils_base::FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOENT) return std::nullopt;
    script.refusal = "can not be read (" + errorText(errno) + ")";
    return script;
  }
  // Checked again on the opened file, since the name may now stand for another file than the one
  // stat saw.
  if (::fstat(opened.get(), &file) != 0) utils_base::throwSystemError("stat " + path);
  if (!S_ISREG(file.st_mode)) script.refusal = notRegular(file.st_mode);
  return script;
}

}  // namespace kiv_daemon
