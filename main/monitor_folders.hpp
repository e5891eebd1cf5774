#pragma once
// The monitor directory's folders. Scripts found in "run_once" run with the
// daemon's rights, so the folders are made private, and a folder that someone
// else could write to is not trusted (the rule cron and sshd apply).
#include <sys/stat.h>

#include <optional>
#include <string>

namespace kiv_daemon {

// Creates monitorDir + "/run_once" and monitorDir + "/log" (plain text
// joining), each with missing parents; every folder made here gets mode 0700.
// Existing folders are accepted as they are. std::system_error on failure.
void createMonitorFolders(const std::string& monitorDir);

// Why a folder with this status may not supply scripts to run, or nullopt
// when it may: it must be a directory owned by the daemon's user (or root)
// and writable by nobody else.
std::optional<std::string> untrustedFolderReason(const struct stat& status);

}  // namespace kiv_daemon
