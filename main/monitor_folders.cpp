#include "main/monitor_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils_base/errors.hpp"
#include "utils_base/file_system.hpp"

namespace kiv_daemon {

namespace {

// mkdir -p with a private mode for every folder it makes.
void makePrivateFolders(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0) {
      const int err = errno;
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

std::optional<std::string> untrustedFolderReason(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return "not a directory";
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    return "owned by uid " + std::to_string(status.st_uid) + ", not by the daemon's user";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return std::nullopt;
}

}  // namespace kiv_daemon
