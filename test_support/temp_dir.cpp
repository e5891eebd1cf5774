/*
 * TempDir makes a unique folder with mkdtemp and removes it with everything inside on destruction.
 * WorkingDirectory saves the current directory, switches to another, and switches back.
 */
#include "test_support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kiv_test.XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside the buffer itself, so pattern then holds the name of the
  // folder made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "can not make a folder like " + pattern);
  }
  // Resolves a temporary directory that is reached through a link.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a folder that can not be removed
  // is left in place.
  std::filesystem::remove_all(path_, ignored);
}

// The previous directory is read in the initializer, before the switch.
WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace test_support
