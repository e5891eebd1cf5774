#pragma once
// What the deployer sets in "kiv_daemon.yaml" (found in the program folder,
// then in the configuration folders of __CONFIG_DIR):
//
//   support_server: https://support.example.com:20443   # base URL, no path
//   support_ca_file: /etc/kiv/support-ca.pem            # optional PEM bundle
//   cookie_secret_file: /etc/kiv/cookie_secret          # optional
//
// Without the file every setting keeps its default: the support server's
// build-time URL, the system's trusted authorities and a cookie secret kept
// beside the program.
#include <optional>
#include <string>

#include "main/daemon_state.hpp"

namespace kiv_daemon {

// The settings file's name, looked for in the working directory (the
// program folder), then in each folder of __CONFIG_DIR.
inline constexpr const char* kSettingsFileName = "kiv_daemon.yaml";

struct DeployerSettings {
  // The settings file read (absolute, links resolved); none when none was found.
  std::optional<std::string> file;
  std::optional<std::string> support_server;
  std::optional<std::string> support_ca_file;
  std::optional<std::string> cookie_secret_file;
};

// Throws ValueError naming the setting when a value is not usable.
DeployerSettings loadDeployerSettings();

// Says where the settings came from, for the start-up line: "settings file "
// and the file read, or "no settings file kiv_daemon.yaml in " and the
// folders looked in.
std::string describeSettingsSource(const DeployerSettings& deployer);

// The daemon's settings: the deployer's where given, the built-in defaults
// otherwise.
DaemonSettings withDefaults(DeployerSettings deployer);

// The base URL without a trailing "/"; ValueError unless it is https.
std::string checkedSupportServer(std::string url);

// Why the CA file `path` cannot serve as the support server's authorities
// ("No such file or directory", "not a regular file", ...), or nullopt when
// it can be read. Only the file is checked, not its certificates.
std::optional<std::string> caFileProblem(const std::string& path);

}  // namespace kiv_daemon
