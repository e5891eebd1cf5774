#include "main/open_files_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "utils_base/logger.hpp"

namespace kiv_daemon {

namespace {

// An unlimited hard limit is not a value the kernel takes for the soft one:
// its ceiling for descriptors is fs.nr_open.
rlim_t ceilingFor(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  std::ifstream nrOpen("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (nrOpen >> value && value > 0) return static_cast<rlim_t>(value);
  return hard;
}

}  // namespace

void raiseOpenFilesLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = ceilingFor(limit.rlim_max);
  if (limit.rlim_cur <= before) return;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    utils_base::logger.warning("can not raise the open files limit from " + std::to_string(before) + ": " +
                               std::strerror(errno));
  }
}

}  // namespace kiv_daemon
