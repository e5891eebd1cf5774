#include "utils_base/async_command.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils_base/errors.hpp"

namespace utils_base {
namespace {

// A started child that is reaped exactly once: by the awaiting code, or, when
// that code is torn down first, by the destructor after a SIGKILL to its
// process group (a script's own children go with it).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status when the child has ended; nullopt while it runs.
  std::optional<int> tryReap() {
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) return std::nullopt;
    if (rc < 0) {
      if (errno == EINTR) return std::nullopt;
      throwSystemError("wait for child " + std::to_string(pid_));
    }
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace

boost::asio::awaitable<CommandResult> asyncRunCommand(std::string cmdline, RunCommandOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  ChildProcess child(detail::spawnCommand(cmdline, options, true));

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) throwSystemError("pidfd_open");
  boost::asio::posix::stream_descriptor watcher(executor, pidfd);
  // A pidfd turns readable once the child has ended.
  while (true) {
    if (auto status = child.tryReap()) co_return detail::finishCommand(cmdline, *status, options);
    co_await watcher.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  }
}

}  // namespace utils_base
