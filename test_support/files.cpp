/*
 * Reads and writes whole files for tests, in binary mode so bytes pass through unchanged.
 */
#include "test_support/files.hpp"

#include <fstream>
#include <sstream>

namespace test_support {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // The temporary stream truncates any existing file and is closed at the end of the statement, so
  // the content is written before the function returns.
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace test_support
