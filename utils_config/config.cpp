/*
 * Runs the configuration folder set-up once per process and loads a configuration file chosen by
 * the suffix of its name.
 */
#include "utils_config/config.hpp"

#include <mutex>

#include "utils_base/errors.hpp"

namespace utils_config {

void initConfigPackage() {
  static std::once_flag once;
  std::call_once(once, autoSetConfigDirEnv);
}

Node load(const std::string& filename) {
  if (!filename.ends_with(".yaml")) throw utils_base::ValueError("unknown config file type: " + filename);
  return loadYAML(filename);
}

}  // namespace utils_config
