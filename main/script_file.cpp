#include "main/script_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

namespace {

// Where an entry is taken while it is decided whether it is the script that
// ran. Hidden, so no pass takes it for a script; one name is enough, as one
// daemon at a time removes one script at a time from its folder.
constexpr const char* kAsideName = ".kiv_daemon.removing";

FileIdentity identityOf(const struct stat& status) { return {.device = status.st_dev, .inode = status.st_ino}; }

std::string notRegular(mode_t mode) {
  if (S_ISFIFO(mode)) return "not a regular file but a FIFO";
  if (S_ISDIR(mode)) return "not a regular file but a folder";
  if (S_ISSOCK(mode)) return "not a regular file but a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file but a device";
  return "not a regular file";
}

std::string errorText(int err) { return std::generic_category().message(err); }

// Puts a newer script back under its name, unless a still newer one has
// taken the name meanwhile: that one wins, as it would have over this one had
// the name never been taken aside.
void putBack(const std::string& aside, const std::string& path) {
  int err = ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (err == 0) return;
  if (err == EINVAL) {  // a file system without RENAME_NOREPLACE: a hard link never replaces either
    err = ::link(aside.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0 && err != EEXIST) {
    utils_base::throwSystemError("put the newer " + path + " back (it is left as " + aside + ")", err);
  }
  if (::unlink(aside.c_str()) != 0) utils_base::throwSystemError("remove " + aside);
}

}  // namespace

std::optional<ExaminedScript> examineScript(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return std::nullopt;
    utils_base::throwSystemError("stat " + path);
  }
  ExaminedScript script{.entry = identityOf(entry), .isLink = S_ISLNK(entry.st_mode)};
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
  const utils_base::FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOENT) return std::nullopt;
    script.refusal = "can not be read (" + errorText(errno) + ")";
    return script;
  }
  if (::fstat(opened.get(), &file) != 0) utils_base::throwSystemError("stat " + path);
  if (!S_ISREG(file.st_mode)) script.refusal = notRegular(file.st_mode);
  return script;
}

bool removeScriptThatRan(const std::string& path, const FileIdentity& ran) {
  // The entry is taken aside in one step first: a newer script moved onto the
  // name from then on is left alone, and what was taken is looked at in peace.
  // Comparing in place and then unlinking would delete a script moved in
  // between the two.
  const std::string folder = utils_base::dirname(path);
  const std::string aside = (folder.empty() ? "." : folder) + "/" + kAsideName;
  if (::rename(path.c_str(), aside.c_str()) != 0) utils_base::throwSystemError("remove " + path);
  struct stat taken {};
  if (::lstat(aside.c_str(), &taken) != 0) utils_base::throwSystemError("stat " + aside);
  if (identityOf(taken) == ran) {
    if (::unlink(aside.c_str()) != 0) utils_base::throwSystemError("remove " + path);
    return true;
  }
  putBack(aside, path);
  return false;
}

}  // namespace kiv_daemon
