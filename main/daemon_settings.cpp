/*
 * Fills MONITOR_DIR and HOST_KIV_DIR from __MONITOR_DIR and __KIV_SVC_DIR, each falling back to
 * its default when unset.
 */
#include "main/daemon_settings.hpp"

#include "utils_base/environment.hpp"

namespace kiv_daemon {

void loadDaemonSettings() {
  MONITOR_DIR = utils_base::environmentValue("__MONITOR_DIR").value_or("/tmp/.kiv_daemon");
  HOST_KIV_DIR = utils_base::environmentValue("__KIV_SVC_DIR").value_or("/opt/quorbane/kiv");
}

}  // namespace kiv_daemon
