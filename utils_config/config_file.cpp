/*
 * Opens a configuration file by path and reads its whole text under a size bound. openConfigFile
 * opens without blocking, then checks the opened descriptor itself (folder, regular file, size),
 * and readConfigText then reads that same descriptor to its end, stopping once the text exceeds
 * kMaxFileBytes.
 */
#include "utils_config/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_config {

using utils_base::RuntimeError;
using utils_base::throwSystemError;

std::optional<ConfigFile> openConfigFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO returns at once and can be refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A missing file, or a path through a non-folder, is "none"; every other failure throws.
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwSystemError(path);
  }
  ConfigFile file{utils_base::FileDescriptor(fd), {}, path};
  // fstat on the descriptor, not the path, so the checks apply to the very file that was opened.
  if (::fstat(fd, &file.info) != 0) throwSystemError(path);
  if (S_ISDIR(file.info.st_mode)) throwSystemError(path, EISDIR);
  if (!S_ISREG(file.info.st_mode)) throw RuntimeError(path + " is not a regular file");
  // Refused before any byte is read.
  if (static_cast<std::uint64_t>(file.info.st_size) > kMaxFileBytes)
    throw RuntimeError(path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes");
  return file;
}

std::string readConfigText(const ConfigFile& file) {
  std::string raw;
  // Sized from fstat; the file may still be longer or shorter when read.
  raw.reserve(static_cast<std::size_t>(file.info.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      throwSystemError(file.path);
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    // Checked as the text grows, since the size seen by fstat may be out of date.
    if (raw.size() > kMaxFileBytes)
      throw RuntimeError(file.path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  return utils_base::normalizeLineEnds(raw);
}

}  // namespace utils_config
