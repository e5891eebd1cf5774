#pragma once
// The configuration package's entry points.
//
// initConfigPackage() runs autoSetConfigDirEnv() once per process (later
// calls do nothing); the program calls it at start-up, after the logger, so
// that __CONFIG_DIR is settled before any configuration is read.
//
// Reading a small settings file:
//   if (auto path = utils_config::locateYAML("kiv_daemon"))
//     if (auto tree = utils_config::loadYAML(*path); tree.isMapping())
//       std::optional<std::string> url = tree.textAt("support_server");
#include <string>

#include "utils_config/config_dirs.hpp"
#include "utils_config/config_tree.hpp"
#include "utils_config/yamlfile.hpp"

namespace utils_config {

void initConfigPackage();

// loadYAML(filename) for a name ending exactly in ".yaml"; any other name is
// a ValueError "unknown config file type: <filename>" and nothing is read.
Node load(const std::string& filename);

}  // namespace utils_config
