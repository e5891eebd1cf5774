#pragma once
// The monitor directory's folders. Scripts found in "run_once" run with the
// daemon's rights, so the folders are made private, and a folder that someone
// else could write to is not trusted (the rule cron and sshd apply).
#include <sys/stat.h>

#include <optional>
#include <string>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

// The "run_once" folder, or the monitor folder above it, could be written by
// someone other than the daemon's user: its scripts are not run.
class UntrustedFolderError : public utils_base::RuntimeError {
 public:
  using utils_base::RuntimeError::RuntimeError;
};

// Creates monitorDir + "/run_once" and monitorDir + "/log" (plain text
// joining), each with missing parents; every folder made here gets mode 0700.
// Existing folders are accepted as they are. std::system_error on failure.
void createMonitorFolders(const std::string& monitorDir);

// Why a folder with this status may not supply scripts to run, or nullopt
// when it may: it must be a directory owned by the daemon's user (or root)
// and writable by nobody else.
std::optional<std::string> untrustedFolderReason(const struct stat& status);

// `monitorDir` + "/run_once" opened, once it and the monitor folder above it
// pass the trust check of untrustedFolderReason; an empty descriptor when
// "run_once" is missing. The descriptor that is checked is the one returned,
// so the folder cannot be swapped between the check and its use.
// UntrustedFolderError naming the folder and the reason; std::system_error
// when a folder can not be opened or looked at.
utils_base::FileDescriptor openTrustedRunOnce(const std::string& monitorDir);

}  // namespace kiv_daemon
