/*
 * Closes owned descriptors with error reporting, and writes whole texts to raw descriptors.
 */
#include "utils_base/file_descriptor.hpp"

#include <cerrno>

#include "utils_base/errors.hpp"

namespace utils_base {

void FileDescriptor::close(const std::string& what) {
  // Taken out first, so even a failed close leaves the object empty.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throwSystemError(what);
}

void writeAll(int fd, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(what);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace utils_base
