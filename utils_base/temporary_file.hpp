#pragma once
// Putting a file in place whole or not at all: it is written under a unique
// name beside its target, flushed to disk, then renamed over the target.
#include <optional>
#include <string>
#include <string_view>

#include "utils_base/file_descriptor.hpp"

namespace utils_base {

// A new file, readable and writable by this user only, beside the file a
// path names; removed when the object goes unless it was renamed into place.
class TemporaryFile {
 public:
  // The file ".<name>.XXXXXX" in the folder of `target`. None when the folder
  // does not let this user create a file (EACCES, EPERM, EROFS);
  // std::system_error naming `target` for other failures.
  static std::optional<TemporaryFile> createBeside(const std::string& target);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  // Writes all of `text`, flushes it to disk and closes the file;
  // std::system_error naming `what` on failure.
  void writeSyncAndClose(std::string_view text, const std::string& what);
  // Renames the file over `target` (std::system_error naming it on failure).
  void renameOver(const std::string& target);

 private:
  TemporaryFile(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FileDescriptor fd_;
  std::string path_;
  bool placed_ = false;
};

// Flushes the folder that holds `path` to disk, so a rename into it lasts;
// nothing happens where a folder cannot be synced.
void syncFolderOf(const std::string& path);

}  // namespace utils_base
