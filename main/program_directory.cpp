#include "main/program_directory.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "utils_base/errors.hpp"

namespace kiv_daemon {

namespace fs = std::filesystem;

std::string programDirectory(const std::string& startPath) {
  if (startPath.find('/') == std::string::npos) {
    // The kernel's link is already absolute and resolved.
    return fs::read_symlink("/proc/self/exe").parent_path().string();
  }
  // Resolving the directory, not the file: a program reached through a link
  // to its folder still works from the folder it was started in.
  const fs::path directory = fs::path(startPath).parent_path();
  return fs::canonical(fs::absolute(directory)).string();
}

void changeWorkingDirectory(const std::string& directory) {
  if (::chdir(directory.c_str()) != 0) utils_base::throwSystemError("chdir " + directory);
}

}  // namespace kiv_daemon
