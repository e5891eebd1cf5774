#pragma once
// Reading and writing whole small files in tests.
#include <filesystem>
#include <string>

namespace test_support {

// The file's bytes; empty when it can not be read.
std::string readFile(const std::filesystem::path& path);

// Writes `content` as the whole file, making the folders on the way.
void writeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace test_support
