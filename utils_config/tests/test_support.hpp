#pragma once
// Helpers for the utils_config tests: the shared fixtures under the names the
// tests use, and the keys of a mapping.
#include <string>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "utils_config/config_tree.hpp"

namespace config_test {

using test_support::LogCapture;
using test_support::readFile;
using test_support::ScopedEnv;
using test_support::TempWorkDir;
using test_support::writeFile;

// The keys of a mapping in order.
inline std::vector<std::string> keysOf(const utils_config::Node& n) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.asMapping()) keys.push_back(utils_config::textForm(k));
  return keys;
}

}  // namespace config_test
