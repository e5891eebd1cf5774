#include "main/daemon_settings.hpp"

#include <cstdlib>

namespace kiv_daemon {

namespace {
std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}
}  // namespace

void loadDaemonSettings() {
  MONITOR_DIR = environmentOr("__MONITOR_DIR", "/tmp/.kiv_daemon");
  HOST_KIV_DIR = environmentOr("__KIV_SVC_DIR", "/opt/quorbane/kiv");
}

}  // namespace kiv_daemon
