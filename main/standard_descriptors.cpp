#include "main/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils_base/errors.hpp"

namespace kiv_daemon {

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Without O_CLOEXEC: commands inherit it as their standard stream.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) utils_base::throwSystemError("open /dev/null");
    // open() takes the lowest free number, which is `fd` as the lower ones
    // are open by now; dup2 only guards that assumption.
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved < 0) utils_base::throwSystemError("dup2 /dev/null");
    }
  }
}

}  // namespace kiv_daemon
