#pragma once
// The daemon's process-wide settings and state. The handlers of the web
// interface and the pass loop read these directly; they are written only
// during start-up, on the one thread, before anything else reads them.
#include <optional>
#include <string>
#include <string_view>

namespace kiv_daemon {

// Where one-shot scripts are dropped ("run_once") and their output collected
// ("log"). A relative value is taken against the program directory, because
// the working directory changes to it before any folder is made.
inline std::string MONITOR_DIR;

// The folder that holds one folder per installed service.
inline std::string HOST_KIV_DIR;

// The SHA-256 of the first qualifying link-layer address; none when no
// interface qualifies.
inline std::optional<std::string> HOST_IDENTITY;

// Absolute path of the identity's QR-code image; set together with HOST_IDENTITY.
inline std::optional<std::string> HOST_IDENTITY_QRCODE_FILENAME;

// The support server's base URL (https, port 20443, no trailing "/"): a build
// setting that the deployer's settings file may replace at start-up, never
// taken from the environment.
inline std::string TECH_SUPPORT_SERVER = KIV_TECH_SUPPORT_SERVER_URL;

// Fixed at build time: the usage text names the program by this, whatever
// name it was started by.
inline constexpr std::string_view program_name = "main";

// The program directory (absolute, links resolved): working directory, web
// root and base of the QR-code image path alike.
inline std::string APP_PATH;

// Reads __MONITOR_DIR and __KIV_SVC_DIR once. A variable that is set counts
// even when empty.
void loadDaemonSettings();

}  // namespace kiv_daemon
