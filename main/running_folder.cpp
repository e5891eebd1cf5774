#include "main/running_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "main/monitor_folders.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/file_system.hpp"

namespace kiv_daemon {

namespace {

// The folder, when it is one the daemon can trust: a real folder (not a link
// to one elsewhere), its own and writable by nobody else. Files are only
// linked into and removed from such a folder, through this descriptor.
utils_base::FileDescriptor openOwnFolder(const std::string& folder) {
  utils_base::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || untrustedFolderReason(status)) return {};
  return fd;
}

}  // namespace

ScriptLink::~ScriptLink() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());  // only when empty
}

RunningFolder::RunningFolder(const std::string& runOnceDir)
    : folder_(runOnceDir + "/.kiv_daemon.running"), runOnceDir_(runOnceDir) {}

void RunningFolder::clear() {
  utils_base::FileDescriptor folder = openOwnFolder(folder_);
  if (!folder) return;  // none there (or not a folder of ours): nothing to clear
  utils_base::FileDescriptor listed(::dup(folder.get()));
  if (!listed) return;
  auto leftovers = utils_base::DirectoryReader::adopt(std::move(listed), folder_);
  while (const std::optional<std::string> name = leftovers.nextName()) {
    if (*name != "." && *name != "..") ::unlinkat(folder.get(), name->c_str(), 0);
  }
  ::rmdir(folder_.c_str());
}

std::optional<ScriptLink> RunningFolder::link(const std::string& name) {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const utils_base::FileDescriptor folder = openOwnFolder(folder_);
  if (!folder) return std::nullopt;
  ::unlinkat(folder.get(), name.c_str(), 0);  // a leftover of a run cut short
  if (::linkat(AT_FDCWD, (runOnceDir_ + "/" + name).c_str(), folder.get(), name.c_str(), 0) != 0) {
    ::rmdir(folder_.c_str());
    return std::nullopt;
  }
  return ScriptLink(folder_, folder_ + "/" + name);
}

}  // namespace kiv_daemon
