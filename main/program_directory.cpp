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
  const fs::path program = fs::absolute(startPath);
  // The program file's own links count too: a link to it in a "bin" folder
  // must find the www folder beside the real file, not beside the link.
  std::error_code error;
  if (const fs::path real = fs::canonical(program, error); !error && fs::is_regular_file(real)) {
    return real.parent_path().string();
  }
  // No program file by that name (argv[0] need not name one): its folder.
  return fs::canonical(program.parent_path()).string();
}

void changeWorkingDirectory(const std::string& directory) {
  if (::chdir(directory.c_str()) != 0) utils_base::throwSystemError("chdir " + directory);
}

}  // namespace kiv_daemon
