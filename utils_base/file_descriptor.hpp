#pragma once
// An owning, move-only file descriptor, closed when the object goes, and
// writing whole texts to a descriptor.
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace utils_base {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership (to fdopendir, say).
  int release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the error that a delayed write may surface at close
  // (std::system_error naming `what`).
  void close(const std::string& what);

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Writes all of `text` to `fd`, going on after short writes and EINTR;
// std::system_error naming `what` on failure.
void writeAll(int fd, std::string_view text, const std::string& what);

}  // namespace utils_base
