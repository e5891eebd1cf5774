#pragma once
// Opening and reading configuration files with bounded cost: only regular
// files are read (a FIFO, a device or a link to one is refused without
// blocking), and a file larger than kMaxFileBytes is refused before its text
// is read.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "utils_base/file_descriptor.hpp"

namespace utils_config {

inline constexpr std::size_t kMaxFileBytes = 16u << 20;

struct ConfigFile {
  utils_base::FileDescriptor fd;
  struct stat info {};
  std::string path;
};

// The file opened for reading; none when it does not exist (a path through a
// regular file, "a.yaml/b.yaml", does not exist either). A folder of that name
// is the operating system's EISDIR error; any other failure to open is the
// operating system's error; a file that is not a regular file, or is larger
// than kMaxFileBytes, is a RuntimeError. Errors name `path`.
std::optional<ConfigFile> openConfigFile(const std::string& path);

// The whole text, with "\r\n" and lone "\r" read as "\n". RuntimeError when
// the file grew past kMaxFileBytes since it was opened.
std::string readConfigText(const ConfigFile& file);

}  // namespace utils_config
