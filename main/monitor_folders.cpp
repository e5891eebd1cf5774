/*
 * Creates the monitor folders privately and decides whether run_once may supply scripts.
 * makePrivateFolders walks a path prefix by prefix and makes each missing folder with mode 0700.
 * openTrustedRunOnce opens run_once, checks that descriptor and then the monitor folder above it
 * with untrustedFolderReason, and returns the descriptor it checked.
 */
#include "main/monitor_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils_base/errors.hpp"
#include "utils_base/file_system.hpp"

namespace kiv_daemon {

namespace {

// mkdir -p with a private mode for every folder it makes.
void makePrivateFolders(const std::string& path) {
  // The search starts at index 1 so that a leading "/" is not a prefix of its own; for "/a/b" the
  // prefixes are "/a", then "/a/b".
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    // Empty prefixes and prefixes ending in "/" (from doubled slashes) are skipped.
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0) {
      const int err = errno;
      // EEXIST counts as success only for a directory; an existing non-directory at that path is
      // an error.
      if (err != EEXIST || !utils_base::isDirectory(prefix)) utils_base::throwSystemError("mkdir " + prefix, err);
    }
    if (end == std::string::npos) break;
  }
}

}  // namespace

void createMonitorFolders(const std::string& monitorDir) {
  makePrivateFolders(monitorDir + "/run_once");
  makePrivateFolders(monitorDir + "/log");
}

utils_base::FileDescriptor openTrustedRunOnce(const std::string& monitorDir) {
  const std::string runOnceDir = monitorDir + "/run_once";
  utils_base::FileDescriptor folder;
  try {
    folder = utils_base::openFile(runOnceDir, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error& error) {
    // A missing run_once is not an error: an empty descriptor is returned instead.
    if (error.code().value() == ENOENT) return {};
    throw;
  }
  const auto requireTrusted = [](const std::string& path, const struct stat& status) {
    if (const auto reason = untrustedFolderReason(status)) {
      throw UntrustedFolderError("refusing to run scripts from " + path + ": " + *reason);
    }
  };
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) utils_base::throwSystemError("stat " + runOnceDir);
  requireTrusted(runOnceDir, status);
  const std::string parent = monitorDir + "/";  // "" means the root folder, as "/run_once" does
  if (::stat(parent.c_str(), &status) != 0) utils_base::throwSystemError("stat " + parent);
  requireTrusted(monitorDir.empty() ? "/" : monitorDir, status);
  return folder;
}

std::optional<std::string> untrustedFolderReason(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return "not a directory";
  // Root ownership is accepted as well as the daemon's own user.
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return "owned by uid " + std::to_string(status.st_uid) + ", not by the daemon's user";
  }
  // A group or other write bit makes the folder untrusted even when its owner is acceptable.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

}  // namespace kiv_daemon
