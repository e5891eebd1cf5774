#pragma once
// The start-up step that fixes the host identity and publishes its QR code
// in the web application's static folder.
#include <string>

#include "main/daemon_state.hpp"

namespace kiv_daemon {

// The image path for an identity under the program directory `appPath`.
std::string qrCodeImagePath(const std::string& appPath, const std::string& identity);

// Computes the identity and writes its image under the program directory
// `appPath`; both values stay none, silently, when no interface qualifies.
// Errors making the folder or writing the image propagate.
HostIdentity setUpHostIdentity(const std::string& appPath);

}  // namespace kiv_daemon
