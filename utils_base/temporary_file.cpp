/*
 * Puts a file in place whole: createBeside makes a uniquely named hidden file in the target's
 * folder. writeSyncAndClose fills, flushes and closes it, renameOver moves it onto the target, and
 * syncFolderOf flushes the folder so the rename lasts. The destructor removes the file unless it
 * was renamed; a moved-from object counts as placed, so only one owner removes it.
 */
#include "utils_base/temporary_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_base {

std::optional<TemporaryFile> TemporaryFile::createBeside(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // "/etc/app.conf" gives "/etc/.app.conf.XXXXXX". Staying in the same folder keeps the rename on
  // one filesystem.
  std::string pattern = folder + "." + target.substr(folder.size()) + ".XXXXXX";
  // mkostemp makes the file with mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // Permission failures return none rather than throwing.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return std::nullopt;
    throwSystemError(target);
  }
  return TemporaryFile(FileDescriptor(fd), std::move(pattern));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), placed_(std::exchange(other.placed_, true)) {}

TemporaryFile::~TemporaryFile() {
  if (!placed_) ::unlink(path_.c_str());
}

void TemporaryFile::writeSyncAndClose(std::string_view text, const std::string& what) {
  writeAll(fd_.get(), text, what);
  // Flushed before any rename, so the target never names a file whose data is not on disk.
  if (::fsync(fd_.get()) != 0) throwSystemError(what);
  fd_.close(what);
}

void TemporaryFile::renameOver(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throwSystemError(target);
  // Set only after a successful rename; on failure the destructor still removes the file.
  placed_ = true;
}

void syncFolderOf(const std::string& path) {
  const std::string folder = dirname(path);
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened is skipped, and the fsync result is not checked.
  if (dir) ::fsync(dir.get());
}

}  // namespace utils_base
