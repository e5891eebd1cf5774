#include "utils_config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/temporary_file.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_config {

using utils_base::FileDescriptor;
using utils_base::throwSystemError;

namespace {

// The path that `path` finally names once symbolic links in its last part are
// followed (the target of a dangling link included).
std::string finalTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
    if (n < 0) throwSystemError(path);
    link.resize(static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      current = link;
    } else {
      std::string folder = utils_base::dirname(current);
      current = folder.empty() ? link : folder + "/" + link;
    }
  }
  throwSystemError(path, ELOOP);
}

// The process's file-creation mask, read without changing it (umask() would
// briefly change it for every thread).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

void writeInPlace(const std::string& path, std::string_view text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) throwSystemError(path);
  utils_base::writeAll(file.get(), text, path);
  file.close(path);
}

}  // namespace

void replaceFileContent(const std::string& path, std::string_view text) {
  std::string target = finalTarget(path);
  struct stat old;
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return writeInPlace(path, text);
  std::optional<utils_base::TemporaryFile> temp = utils_base::TemporaryFile::createBeside(target);
  if (!temp) return writeInPlace(path, text);
  if (exists) {
    if (::fchmod(temp->fd(), old.st_mode & 07777) != 0) throwSystemError(path);
    // Only a privileged process can hand the file back to its owner; others
    // write files that are theirs anyway.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(temp->fd(), old.st_uid, old.st_gid);
  } else if (::fchmod(temp->fd(), 0666 & ~currentUmask()) != 0) {
    throwSystemError(path);
  }
  temp->writeSyncAndClose(text, path);
  temp->renameOver(target);
  utils_base::syncFolderOf(target);
}

}  // namespace utils_config
