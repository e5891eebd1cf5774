#include "utils_base/sys_command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "test_support.hpp"
#include "utils_base/async_command.hpp"
#include "utils_base/errors.hpp"

using namespace utils_base;
using test_support::LogCapture;
using test_support::TempDir;

namespace asio = boost::asio;

namespace {

// Alive and not a zombie waiting for a parent to reap it.
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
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
  signal(SIGPIPE, SIG_IGN);
  std::string report = dir / "report";
  runCommand("test ! -e /proc/$$/fd/" + std::to_string(extra) + " && echo closed > " + report +
                 "; awk '/^SigIgn/ {print $2}' /proc/$$/status >> " + report,
             {.exit_on_error = false});
  signal(SIGPIPE, SIG_DFL);
  close(extra);
  std::ifstream in(report);
  std::string closed, ignoredHex;
  in >> closed >> ignoredHex;
  EXPECT_EQ(closed, "closed");
  unsigned long long ignored = std::stoull(ignoredHex, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ignoredHex;
}

TEST(AsyncRunCommand, LoopKeepsTurningWhileTheCommandRuns) {
  asio::io_context io;
  int ticks = 0;
  bool done = false;
  std::optional<CommandResult> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await asyncRunCommand("sleep 0.3; exit 4", {.exit_on_error = false});
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
  }, asio::detached);
  io.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->returncode, 4);
  EXPECT_GE(ticks, 5);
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
  {
    asio::io_context io;
    // The shell starts a grandchild and waits for it, as an install script would.
    asio::co_spawn(io, asyncRunCommand("echo $$ > " + pidFile + "; sleep 30 & echo $! >> " + pidFile + "; wait"),
                   asio::detached);
    io.run_for(std::chrono::milliseconds(300));
  }  // the io_context goes, with the waiting coroutine frame
  std::ifstream in(pidFile);
  pid_t shell = 0, grandchild = 0;
  in >> shell >> grandchild;
  ASSERT_GT(shell, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_NE(kill(shell, 0), 0) << "child " << shell << " is still there";
  // The grandchild is not ours to reap: killed, it is gone or a zombie.
  EXPECT_FALSE(isRunning(grandchild)) << "grandchild " << grandchild << " is still running";
}

TEST(TouchPIDFile, WritesOurIdentifierWithoutLineEnd) {
  TempDir dir;
  std::string path = dir / "run/daemon.pid";
  touchPIDFile(path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::to_string(getpid()));
}
