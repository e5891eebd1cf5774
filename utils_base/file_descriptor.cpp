#include "utils_base/file_descriptor.hpp"

#include "utils_base/errors.hpp"

namespace utils_base {

void FileDescriptor::close(const std::string& what) {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throwSystemError(what);
}

}  // namespace utils_base
