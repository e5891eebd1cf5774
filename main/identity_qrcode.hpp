#pragma once
// The start-up step that fixes the host identity and publishes its QR code
// in the web application's static folder.
#include <string>

namespace kiv_daemon {

// The image path for an identity under the program directory `appPath`.
std::string qrCodeImagePath(const std::string& appPath, const std::string& identity);

// Sets HOST_IDENTITY and HOST_IDENTITY_QRCODE_FILENAME and writes the image
// under APP_PATH; leaves both unset, silently, when no interface qualifies.
// Errors making the folder or writing the image propagate.
void setUpHostIdentity();

}  // namespace kiv_daemon
