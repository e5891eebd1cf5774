#include "utils_base/sys_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <thread>

#include "test_support.hpp"
#include "utils_base/async_command.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"

using namespace utils_base;
using test_support::LogCapture;
using test_support::TempDir;

namespace asio = boost::asio;

namespace {

// Waits for a file that its writer moves into place whole; false after `limit`.
bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A pidfd turns readable when its process ends: true if that happens within `limit`.
bool hasEnded(int pidfd, std::chrono::milliseconds limit) {
  pollfd watch{pidfd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&watch, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

}  // namespace

TEST(RunCommand, LogsTheCommandLineAtTheAskedLevel) {
  struct Case {
    std::optional<bool> log_cmd;
    std::string expected;  // empty: no line
  } cases[] = {{std::nullopt, ""}, {false, "DBG [CMD]: true"}, {true, "]  [CMD]: true"}};
  for (const auto& c : cases) {
    LogCapture capture;
    runCommand("true", {.log_cmd = c.log_cmd});
    if (c.expected.empty()) {
      EXPECT_EQ(capture.text().find("[CMD]"), std::string::npos);
    } else {
      EXPECT_NE(capture.text().find(c.expected), std::string::npos) << capture.text();
    }
  }
}

TEST(RunCommand, FailureTextsAndStatuses) {
  try {
    runCommand("false");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "run command: false failed: ");
  }
  try {
    runCommand("exit 3", {.error_message = "no luck"});
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "run command: exit 3 failed: no luck");
  }
  EXPECT_EQ(runCommand("false", {.exit_on_error = false}).returncode, 1);
  EXPECT_EQ(runCommand("true", {.exit_on_error = true, .error_message = "x"}).returncode, 0);
  // A command ended by a signal has failed.
  EXPECT_THROW(runCommand("kill -TERM $$"), RuntimeError);
  EXPECT_EQ(runCommand("kill -TERM $$", {.exit_on_error = false}).returncode, -SIGTERM);
}

TEST(RunCommand, OutputIsNotCapturedAndLinesRunInTurn) {
  TempDir dir;
  std::string outPath = dir / "stdout";
  // Point our own standard output at a file: the command must write there.
  fflush(stdout);
  int saved = dup(1);
  int file = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 1);
  close(file);
  LogCapture capture;
  runCommand("echo first\necho second", {.log_cmd = true});
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(outPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("first\nsecond\n"), std::string::npos) << text;
  EXPECT_NE(capture.text().find("[CMD]: echo first\necho second\n"), std::string::npos) << capture.text();
}

TEST(RunCommand, ChildDoesNotInheritOurDescriptorsOrIgnoredSignals) {
  TempDir dir;
  int extra = open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(extra, 3);
  const auto previousSigpipe = signal(SIGPIPE, SIG_IGN);
  std::string report = dir / "report";
  runCommand("test ! -e /proc/$$/fd/" + std::to_string(extra) + " && echo closed > " + report +
                 "; awk '/^SigIgn/ {print $2}' /proc/$$/status >> " + report,
             {.exit_on_error = false});
  signal(SIGPIPE, previousSigpipe);
  close(extra);
  std::ifstream in(report);
  std::string closed, ignoredHex;
  in >> closed >> ignoredHex;
  EXPECT_EQ(closed, "closed");
  unsigned long long ignored = std::stoull(ignoredHex, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ignoredHex;
}

TEST(RunCommand, PassedDescriptorIsTheOnlyOneAboveTheStandardStreams) {
  // The passed descriptor is close-on-exec in the caller, as every one of the
  // daemon's is; it may also be 3 itself, the place it waits at on its way.
  TempDir dir;
  const std::string held = dir / "held";
  FileDescriptor passed(::open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  FileDescriptor other(::open(dir.path().c_str(), O_RDONLY));
  ASSERT_TRUE(passed && other);
  const FileDescriptor savedThree(::fcntl(3, F_DUPFD_CLOEXEC, 10));
  for (const bool atThree : {false, true}) {
    SCOPED_TRACE(atThree ? "passed from 3" : "passed from above");
    const FileDescriptor above(::fcntl(passed.get(), F_DUPFD_CLOEXEC, 50));
    int fd = above.get();
    if (atThree) {
      if (passed.get() != 3) ASSERT_EQ(::dup3(passed.get(), 3, O_CLOEXEC), 3);
      fd = 3;
    }
    const std::string report = dir / "report";
    // Looked at by the shell itself: a listing by ls would show descriptors
    // of the shell's and of its own.
    const std::string others = "3 " + std::to_string(above.get()) + " " + std::to_string(other.get());
    runCommand("readlink /proc/$$/fd/700 > " + report + "; for fd in " + others +
                   "; do [ -e /proc/$$/fd/$fd ] && echo \"$fd is open\" >> " + report + "; done; echo end >> " + report,
               {.exit_on_error = false, .pass_fd = PassedDescriptor{.fd = fd, .number = 700}});
    EXPECT_EQ(test_support::readFile(report), held + "\nend\n");
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // the caller's own stays as it was
  }
  if (savedThree) {
    ::dup3(savedThree.get(), 3, 0);
  } else {
    ::close(3);
  }
}

TEST(AsyncRunCommand, LoopKeepsTurningWhileTheCommandRuns) {
  TempDir dir;
  std::string flag = dir / "flag";
  asio::io_context io;
  int ticks = 0;
  std::optional<CommandResult> result;
  // The command ends only once the loop has ticked five times and said so;
  // a loop held by the command would leave it to give up after some 30 s.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await asyncRunCommand("for i in $(seq 3000); do [ -e " + flag + " ] && exit 4; sleep 0.01; done; exit 5",
                                      {.exit_on_error = false});
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (; ticks < 5; ++ticks) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::ofstream{flag};
  }, asio::detached);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->returncode, 4);
  EXPECT_EQ(ticks, 5);
}

TEST(AsyncRunCommand, SameErrorsAsTheBlockingForm) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, asyncRunCommand("false", {.error_message = "async"}),
                 [&](std::exception_ptr e, CommandResult) { error = e; });
  io.run();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "run command: false failed: async");
  }
}

TEST(AsyncRunCommand, AbandonedWaitKillsTheChildAndWhatItStarted) {
  TempDir dir;
  std::string pidFile = dir / "pid";
  pid_t shell = 0, grandchild = 0;
  FileDescriptor grandchildEnd;
  {
    asio::io_context io;
    // The shell starts a grandchild and waits for it, as an install script
    // would; the rename makes both PIDs appear at once.
    asio::co_spawn(io, asyncRunCommand("sleep 30 & echo $$ $! > " + pidFile + ".new && mv " + pidFile + ".new " +
                                       pidFile + "; wait"),
                   asio::detached);
    io.poll();  // starts the command; the coroutine now waits for its end
    ASSERT_TRUE(waitForFile(pidFile, std::chrono::seconds(60)));
    std::ifstream(pidFile) >> shell >> grandchild;
    ASSERT_GT(shell, 0);
    ASSERT_GT(grandchild, 0);
    // Taken while the grandchild surely lives, so its PID cannot be reused under us.
    grandchildEnd = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)));
    ASSERT_TRUE(grandchildEnd) << "grandchild " << grandchild << ": " << strerror(errno);
  }  // the io_context goes, with the waiting coroutine frame
  EXPECT_NE(kill(shell, 0), 0) << "child " << shell << " is still there";
  // The grandchild is not ours to reap; killed, it ends at once, long before its sleep would.
  EXPECT_TRUE(hasEnded(grandchildEnd.get(), std::chrono::seconds(10))) << "grandchild " << grandchild << " still runs";
}

TEST(TouchPIDFile, WritesOurIdentifierWithoutLineEnd) {
  TempDir dir;
  std::string path = dir / "run/daemon.pid";
  touchPIDFile(path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(getpid()));
}
