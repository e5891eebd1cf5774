#include "main/running_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils_base/file_system.hpp"

namespace kiv_daemon {

ScriptLink::~ScriptLink() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());  // only when empty
}

RunningFolder::RunningFolder(const std::string& runOnceDir)
    : folder_(runOnceDir + "/.kiv_daemon.running"), runOnceDir_(runOnceDir) {}

void RunningFolder::clear() {
  utils_base::DirectoryReader leftovers = utils_base::DirectoryReader::open(folder_);
  if (!leftovers) return;  // none there (or not a folder of ours): nothing was cut short
  while (const std::optional<std::string> name = leftovers.nextName()) {
    if (*name != "." && *name != "..") ::unlink((folder_ + "/" + *name).c_str());
  }
  ::rmdir(folder_.c_str());
}

std::optional<ScriptLink> RunningFolder::link(const std::string& name) {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  std::string linked = folder_ + "/" + name;
  ::unlink(linked.c_str());  // a leftover of a run cut short
  if (::link((runOnceDir_ + "/" + name).c_str(), linked.c_str()) != 0) {
    ::rmdir(folder_.c_str());
    return std::nullopt;
  }
  return ScriptLink(folder_, std::move(linked));
}

}  // namespace kiv_daemon
