#pragma once
// One entry of the "run_once" folder: looked at before its run (only a regular
// file, or a link to one, is run), and removed after it only when it is still
// the file that ran. A script moved in under the same name while the old one
// ran is a new script: it stays and runs in a later pass.
#include <sys/types.h>

#include <optional>
#include <string>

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
};

// Looks at the entry `path` without ever waiting on it: a FIFO or device is
// not opened at all, and the open of what was seen as a regular file does not
// wait either, in case a FIFO took the name in between. None when the name is
// gone. std::system_error when the entry can not be looked at.
std::optional<ExaminedScript> examineScript(const std::string& path);

// Removes the entry `path` if it is still `ran`; false when a newer script
// has taken the name, which then stays. std::system_error "remove <path>" when
// nothing is there (the script removed it) or the folder does not let it go.
bool removeScriptThatRan(const std::string& path, const FileIdentity& ran);

}  // namespace kiv_daemon
