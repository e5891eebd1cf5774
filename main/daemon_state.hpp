#pragma once
// What the daemon knows about itself while it runs: its folders, the host
// identity, the deployer's settings and the one queue every command waits in.
// One object, made at start-up and handed to the web interface and the pass
// loop; nothing of it lives in globals.
#include <optional>
#include <string>

#include "main/command_queue.hpp"
#include "main/one_shot_reports.hpp"

namespace kiv_daemon {

// Fixed before the event loop starts. Relative MONITOR_DIR and HOST_KIV_DIR
// are taken against APP_PATH, because the working directory changes to it
// before any folder is made.
struct DaemonFolders {
  // The program directory (absolute, links resolved): working directory, web
  // root and base of the QR-code image path alike.
  std::string APP_PATH;
  // Where one-shot scripts are dropped ("run_once") and their output collected ("log").
  std::string MONITOR_DIR;
  // The folder that holds one folder per installed service (__KIV_SVC_DIR).
  std::string HOST_KIV_DIR;
};

// MONITOR_DIR and HOST_KIV_DIR from __MONITOR_DIR and __KIV_SVC_DIR (a
// variable that is set counts even when empty) or their defaults; APP_PATH
// is left empty for the caller, who knows the program's path.
DaemonFolders foldersFromEnvironment();

// The host identity, fixed by start-up before the web interface listens.
struct HostIdentity {
  // The SHA-256 of the first qualifying link-layer address; none when no
  // interface qualifies.
  std::optional<std::string> HOST_IDENTITY;
  // Absolute path of the identity's QR-code image; set together with HOST_IDENTITY.
  std::optional<std::string> HOST_IDENTITY_QRCODE_FILENAME;
};

// The settings start-up reads before the web interface exists.
struct DaemonSettings {
  // The support server's base URL (https, port 20443, no trailing "/"): a
  // build setting that the deployer's settings file may replace, never taken
  // from the environment.
  std::string TECH_SUPPORT_SERVER = KIV_TECH_SUPPORT_SERVER_URL;
  // PEM bundle of the authorities the support server is checked against;
  // none: the system's.
  std::optional<std::string> support_ca_file;
  // Where the cookie-signing secret is kept; none: beside the program.
  std::optional<std::string> cookie_secret_file;
};

struct DaemonState {
  DaemonFolders folders;
  // Written by start-up only, before anything reads them.
  HostIdentity identity;
  DaemonSettings settings;
  // Install, restart and one-shot scripts take their turns here.
  CommandQueue commands;
  // Kept by the pass loop from one pass to the next.
  OneShotReports oneShotReports;
};

}  // namespace kiv_daemon
