/*
 * Thin wrappers over stat, realpath, open and the opendir family, turning errno failures into
 * std::system_error or an empty result.
 */
#include "utils_base/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "utils_base/errors.hpp"

namespace utils_base {

bool isDirectory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, and the pointer frees it with
  // std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string joinPath(const std::string& folder, const std::string& name) {
  // ("a","b") gives "a/b", ("a/","b") gives "a/b", ("","b") gives "b", and ("a","/b") gives "/b".
  if (name.starts_with('/')) return name;
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

FileDescriptor openFile(const std::string& path, int flags, mode_t mode, std::string_view what) {
  FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!file) throwSystemError(std::string(what) + " " + path);
  return file;
}

DirectoryReader DirectoryReader::open(const std::string& path) { return {::opendir(path.c_str()), path}; }

DirectoryReader DirectoryReader::adopt(FileDescriptor folder, const std::string& path) {
  // Until fdopendir succeeds, `folder` still owns the descriptor, so a failure closes it when
  // `folder` goes.
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) throwSystemError("opendir " + path);
  folder.release();  // closedir closes it now
  return {dir, path};
}

std::optional<std::string> DirectoryReader::nextName() {
  // readdir returns null both at the end and on an error; only errno, reset first, tells them
  // apart.
  errno = 0;
  const dirent* entry = ::readdir(dir_.get());
  if (entry != nullptr) return std::string(entry->d_name);
  if (errno != 0) throwSystemError("readdir " + path_);
  return std::nullopt;
}

}  // namespace utils_base
