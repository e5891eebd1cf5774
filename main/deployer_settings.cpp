/*
 * Reads the deployer's optional YAML settings file, checks it and turns it into the daemon's
 * settings. loadDeployerSettings finds the file, warns about unknown keys, takes the three known
 * values and normalises the support URL with checkedSupportServer. withDefaults then puts the
 * build-time URL wherever none was given. describeSettingsSource says where the values came from,
 * and caFileProblem checks that a CA path opens as a regular file.
 */
#include "main/deployer_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "utils_base/environment.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/file_system.hpp"
#include "utils_base/logger.hpp"
#include "utils_config/config_dirs.hpp"
#include "utils_config/yamlfile.hpp"

namespace kiv_daemon {

DeployerSettings loadDeployerSettings() {
  DeployerSettings settings;
  std::optional<std::string> path = utils_config::locateYAML(kSettingsFileName);
  // No file was found, so every field stays none, file included, and describeSettingsSource lists
  // the folders it searched.
  if (!path) return settings;
  settings.file = path;
  utils_config::Node tree = utils_config::loadYAML(*path);
  // A null document, such as an empty file, sets nothing, but the file is still recorded as the
  // source.
  if (tree.isNull()) return settings;
  if (!tree.isMapping()) throw utils_base::ValueError(*path + ": the settings must be a mapping");
  for (const auto& [key, value] : tree.asMapping()) {
    // A key that is not text is named by its text form so the warning can still show it; unknown
    // keys only warn and never fail the load.
    const std::string name = key.isText() ? key.asText() : utils_config::textForm(key);
    if (name != "support_server" && name != "support_ca_file" && name != "cookie_secret_file") {
      utils_base::logger.warning(*path + ": unknown setting " + name);
    }
  }
  settings.support_server = tree.textAt("support_server");
  settings.support_ca_file = tree.textAt("support_ca_file");
  settings.cookie_secret_file = tree.textAt("cookie_secret_file");
  if (settings.support_server) settings.support_server = checkedSupportServer(*settings.support_server);
  return settings;
}

std::string describeSettingsSource(const DeployerSettings& deployer) {
  if (deployer.file) return "settings file " + *deployer.file;
  // The places locateYAML looks in, in its order.
  std::string folders = std::filesystem::current_path().string();
  if (const std::optional<std::string> configDirs = utils_base::environmentValue("__CONFIG_DIR")) {
    for (const std::string& folder : utils_config::splitFolderList(*configDirs)) {
      if (!folder.empty()) folders += ", " + folder;
    }
  }
  return std::string("no settings file ") + kSettingsFileName + " in " + folders;
}

DaemonSettings withDefaults(DeployerSettings deployer) {
  DaemonSettings settings{.support_ca_file = std::move(deployer.support_ca_file),
                          .cookie_secret_file = std::move(deployer.cookie_secret_file)};
  if (deployer.support_server) settings.TECH_SUPPORT_SERVER = std::move(*deployer.support_server);
  return settings;
}

std::string checkedSupportServer(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with("https://") || url.size() == 8) {
    throw utils_base::ValueError("support_server must be an https URL: " + url);
  }
  return url;
}

std::optional<std::string> caFileProblem(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not hold up the start.
  utils_base::FileDescriptor file;
  try {
    file = utils_base::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const std::system_error& error) {
    // The open error's code becomes the reason, so ENOENT gives "No such file or directory".
    return std::string(std::strerror(error.code().value()));
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::string(std::strerror(errno));
  // A directory or FIFO opens without error but is refused here.
  if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
  return std::nullopt;
}

}  // namespace kiv_daemon
