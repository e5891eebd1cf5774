/*
 * Builds the folder set from __MONITOR_DIR and __KIV_SVC_DIR with the defaults loadDaemonSettings
 * uses, leaving APP_PATH empty.
 */
#include "main/daemon_state.hpp"

#include "utils_base/environment.hpp"

namespace kiv_daemon {

DaemonFolders foldersFromEnvironment() {
  return {.APP_PATH = {},
          .MONITOR_DIR = utils_base::environmentValue("__MONITOR_DIR").value_or("/tmp/.kiv_daemon"),
          .HOST_KIV_DIR = utils_base::environmentValue("__KIV_SVC_DIR").value_or("/opt/quorbane/kiv")};
}

}  // namespace kiv_daemon
