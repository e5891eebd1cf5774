#pragma once
// Paths, folders and opening files, as the operating system sees them.
#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils_base/file_descriptor.hpp"

namespace utils_base {

// True when `path` is a folder or a link to one.
bool isDirectory(const std::string& path);

// `path` made absolute with every link resolved; none when any part of it
// does not exist or cannot be read.
std::optional<std::string> realPath(const std::string& path);

// `folder` and `name` joined with one "/" (none is added after a "/" or to an
// empty folder); an absolute `name` stands for itself.
std::string joinPath(const std::string& folder, const std::string& name);

// Opens `path` as open(2) does, close-on-exec. Throws std::system_error
// carrying errno, with `what`, a blank and the path as its text.
FileDescriptor openFile(const std::string& path, int flags, mode_t mode = 0, std::string_view what = "open");

// The entries of one folder, in the order the folder yields them ("." and
// ".." included); the folder is closed when the reader goes.
class DirectoryReader {
 public:
  // A reader that is false when the folder cannot be opened (errno kept).
  static DirectoryReader open(const std::string& path);
  // Lists the folder `folder` was opened on and takes over its descriptor.
  // std::system_error naming `path` when that fails (the descriptor is then closed).
  static DirectoryReader adopt(FileDescriptor folder, const std::string& path);

  explicit operator bool() const { return dir_ != nullptr; }
  // The next entry's name, none at the end; std::system_error naming the
  // folder when reading fails.
  std::optional<std::string> nextName();

 private:
  struct Closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  DirectoryReader(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  std::unique_ptr<DIR, Closer> dir_;
  std::string path_;
};

}  // namespace utils_base
