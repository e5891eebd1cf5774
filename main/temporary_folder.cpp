/*
 * Creates the folder with mkdtemp under the system's temporary directory and keeps its path. The
 * destructor removes the folder with all its contents, logging rather than throwing if that fails.
 */
#include "main/temporary_folder.hpp"

#include <cstdlib>
#include <filesystem>

#include "utils_base/errors.hpp"
#include "utils_base/logger.hpp"

namespace kiv_daemon {

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so pattern must be a writable buffer; path_ is set only
  // after it succeeds.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) utils_base::throwSystemError("can not create a temporary folder " + pattern);
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failure is only logged.
  std::filesystem::remove_all(path_, ec);
  if (ec) utils_base::logger.error("can not remove " + path_ + ": " + ec.message());
}

}  // namespace kiv_daemon
