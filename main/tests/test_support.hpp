#pragma once
// The shared test fixtures under the names the daemon's unit tests use.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace kiv_daemon::testing {

using test_support::LogCapture;
using test_support::readFile;
using test_support::TempDir;
using test_support::WorkingDirectory;
using test_support::writeFile;

// What someone may leave under a name that the daemon opens for a lock: each
// case makes `path`; a link leads to `elsewhere`, which must stay missing.
// `openError` is how opening it without following links and without waiting
// fails, or how the daemon says it is no file to lock.
struct PlantedEntry {
  const char* name;
  std::function<void(const std::filesystem::path& path, const std::filesystem::path& elsewhere)> plant;
  const char* openError;
};

inline std::vector<PlantedEntry> plantedEntries() {
  namespace fs = std::filesystem;
  return {
      {"link to a file elsewhere",
       [](const fs::path& path, const fs::path& elsewhere) { fs::create_symlink(elsewhere, path); },
       "Too many levels of symbolic links"},
      {"FIFO", [](const fs::path& path, const fs::path&) { ::mkfifo(path.c_str(), 0600); }, "not a regular file"},
      {"folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }, "Is a directory"},
  };
}

}  // namespace kiv_daemon::testing
