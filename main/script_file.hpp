#pragma once
// One entry of the "run_once" folder, looked at before its run: only a regular
// file, or a link to one, is run.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

// Which file a name stood for.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ExaminedScript {
  // The entry itself (for a link, the link's own identity).
  FileIdentity entry;
  // The entry is a symbolic link.
  bool isLink = false;
  // Why the entry is not run (a FIFO, a folder, a link that leads nowhere, a
  // file that can not be read); none: it may run.
  std::optional<std::string> refusal;
  // The entry itself, held (O_PATH) until the script has been dealt with:
  // while it is held no other file can get its identity, so a newer script
  // is never taken for the one that ran.
  utils_base::FileDescriptor held;
};

// Looks at the entry `path` without ever waiting on it: a FIFO or device is
// not opened at all, and the open of what was seen as a regular file does not
// wait either, in case a FIFO took the name in between. None when the name is
// gone. std::system_error when the entry can not be looked at.
std::optional<ExaminedScript> examineScript(const std::string& path);

// The identity of an entry's status.
FileIdentity identityOf(const struct stat& status);

}  // namespace kiv_daemon
