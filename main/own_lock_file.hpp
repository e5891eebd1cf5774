#pragma once
// A lock file of the daemon's own: no other user may have planted it or be
// able to open it (and so hold a lock on it).
#include <string>

#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

struct OwnLockFile {
  utils_base::FileDescriptor file;  // empty when it can not serve
  std::string problem;              // why it can not serve
  int error = 0;                    // the open's errno, when the open failed
};

// Opens `name` in the folder `folder` (AT_FDCWD: `name` is a path) with
// `access` (O_RDONLY or O_RDWR), made with mode 0600 when missing. Neither a
// link nor a FIFO under that name is followed or waited on; the file serves
// only when it is a regular file of the daemon's user. Never throws for a
// file that can not serve: `problem` says why.
OwnLockFile openOwnLockFile(int folder, const char* name, int access);

}  // namespace kiv_daemon
