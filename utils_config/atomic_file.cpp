#include "utils_config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <utility>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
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

void writeAll(int fd, std::string_view text, const std::string& what) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(what);
    }
    done += static_cast<std::size_t>(n);
  }
}

void writeInPlace(const std::string& path, std::string_view text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) throwSystemError(path);
  writeAll(file.get(), text, path);
  file.close(path);
}

// A temporary file that is removed unless it was renamed into place.
class TemporaryFile {
 public:
  // None when the folder does not allow creating a file in it.
  static std::optional<TemporaryFile> createBeside(const std::string& target) {
    std::size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string pattern = folder + "." + target.substr(folder.size()) + ".XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM || errno == EROFS) return std::nullopt;
      throwSystemError(target);
    }
    return TemporaryFile(FileDescriptor(fd), std::move(pattern));
  }
  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::move(other.path_)), placed_(std::exchange(other.placed_, true)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (!placed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  void close(const std::string& what) { fd_.close(what); }
  void renameOver(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throwSystemError(target);
    placed_ = true;
  }

 private:
  TemporaryFile(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileDescriptor fd_;
  std::string path_;
  bool placed_ = false;
};

// Makes the rename itself durable; not every file system can sync a folder.
void syncFolderOf(const std::string& target) {
  std::string folder = utils_base::dirname(target);
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

void replaceFileContent(const std::string& path, std::string_view text) {
  std::string target = finalTarget(path);
  struct stat old;
  bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return writeInPlace(path, text);
  std::optional<TemporaryFile> temp = TemporaryFile::createBeside(target);
  if (!temp) return writeInPlace(path, text);
  if (exists) {
    if (::fchmod(temp->fd(), old.st_mode & 07777) != 0) throwSystemError(path);
    // Only a privileged process can hand the file back to its owner; others
    // write files that are theirs anyway.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(temp->fd(), old.st_uid, old.st_gid);
  } else if (::fchmod(temp->fd(), 0666 & ~currentUmask()) != 0) {
    throwSystemError(path);
  }
  writeAll(temp->fd(), text, path);
  if (::fsync(temp->fd()) != 0) throwSystemError(path);
  temp->close(path);
  temp->renameOver(target);
  syncFolderOf(target);
}

}  // namespace utils_config
