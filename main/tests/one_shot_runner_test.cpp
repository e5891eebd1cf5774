#include "main/one_shot_runner.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "main/daemon_state.hpp"
#include "main/monitor_folders.hpp"
#include "main/tests/test_support.hpp"

namespace kiv_daemon {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// A private monitor folder with its two subfolders, as start-up makes it; the
// scripts run with it as working directory so stray files would show up.
class OneShotRunner : public ::testing::Test {
 protected:
  OneShotRunner() : monitor_(tmp_.path() / "mon"), cwd_((createMonitorFolders(monitor_.string()), tmp_.path())) {}

  fs::path script(const std::string& name) const { return monitor_ / "run_once" / name; }
  fs::path log(const std::string& name) const { return monitor_ / "log" / (name + ".log"); }

  // One pass on its own event loop; returns the log records it wrote.
  std::string runPass() {
    testing::LogCapture capture;
    boost::asio::io_context ioContext;
    std::exception_ptr failure;
    CommandQueue commands;
    boost::asio::co_spawn(ioContext, runOneShotScripts(monitor_.string(), commands),
                          [&](std::exception_ptr error) { failure = error; });
    ioContext.run();
    if (failure) std::rethrow_exception(failure);
    return capture.text();
  }

  // The names of "run_once" in the order the directory yields them.
  std::vector<std::string> directoryOrder() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(script("").c_str());
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }

  testing::TempDir tmp_;
  fs::path monitor_;
  testing::WorkingDirectory cwd_;
};

TEST_F(OneShotRunner, RunsEachScriptOnceInDirectoryOrderAndAppendsItsOutput) {
  for (const std::string name : {"b.sh", "a.sh", "c.sh"}) writeFile(script(name), "echo out of " + name + "\n");
  writeFile(log("a.sh"), "earlier run\n");
  const auto order = directoryOrder();

  const std::string records = runPass();

  std::size_t at = 0;
  for (const auto& name : order) {
    const auto line = records.find("run file " + script(name).string(), at);
    ASSERT_NE(line, std::string::npos) << name << " in order of " << records;
    at = line;
    EXPECT_FALSE(fs::exists(script(name))) << name;
  }
  EXPECT_EQ(readFile(log("a.sh")), "earlier run\nout of a.sh\n");
  EXPECT_EQ(readFile(log("b.sh")), "out of b.sh\n");

  // The same name dropped again appends to the same log.
  writeFile(script("a.sh"), "echo again\n");
  runPass();
  EXPECT_EQ(readFile(log("a.sh")), "earlier run\nout of a.sh\nagain\n");
}

TEST_F(OneShotRunner, EmptyFolderDoesNothing) {
  EXPECT_EQ(runPass(), "");
  fs::remove(monitor_ / "run_once");
  EXPECT_EQ(runPass(), "");  // a missing folder lists nothing
}

TEST_F(OneShotRunner, ShellCharactersInNamesAreNeverExecuted) {
  const std::vector<std::string> names = {"with space.sh", "it's \"quoted\".sh", "a;touch INJECTED;b.sh",
                                          "$(touch INJECTED).sh", "`touch INJECTED`.sh", "$HOME.sh", "-dash.sh"};
  for (const auto& name : names) writeFile(script(name), "echo ran\n");
  runPass();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(script(name)));
    EXPECT_EQ(readFile(log(name)), "ran\n");
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "INJECTED"));
  EXPECT_FALSE(fs::exists(monitor_ / "run_once" / "INJECTED"));
}

TEST_F(OneShotRunner, OnlyVisibleShFilesAreScripts) {
  writeFile(script("notes.txt"), "touch RAN\n");
  writeFile(script("script.sh.bak"), "touch RAN\n");
  writeFile(script(".hidden.sh"), "touch RAN\n");
  writeFile(script(".sh"), "touch RAN\n");
  EXPECT_EQ(runPass(), "");
  EXPECT_FALSE(fs::exists(tmp_.path() / "RAN"));
  for (const char* name : {"notes.txt", "script.sh.bak", ".hidden.sh", ".sh"}) EXPECT_TRUE(fs::exists(script(name)));
}

TEST_F(OneShotRunner, NeedsNoExecutePermissionAndDeletesFailingScripts) {
  writeFile(script("plain.sh"), "echo plain\nexit 3\n");
  ::chmod(script("plain.sh").c_str(), 0600);
  const std::string records = runPass();
  EXPECT_EQ(readFile(log("plain.sh")), "plain\n");
  EXPECT_FALSE(fs::exists(script("plain.sh")));
  EXPECT_EQ(records.find("ERR"), std::string::npos) << records;
}

TEST_F(OneShotRunner, ScriptThatDeletesItselfIsReportedOnce) {
  writeFile(script("self.sh"), "rm -- \"$0\"\necho gone\n");
  writeFile(script("next.sh"), "echo next\n");
  const std::string records = runPass();
  EXPECT_NE(records.find("remove " + script("self.sh").string()), std::string::npos) << records;
  EXPECT_NE(records.find("Traceback"), std::string::npos) << records;
  EXPECT_EQ(readFile(log("self.sh")), "gone\n");
  EXPECT_EQ(readFile(log("next.sh")), "next\n");  // the pass goes on
  EXPECT_EQ(runPass(), "");
}

TEST_F(OneShotRunner, FolderNamedLikeAScriptIsReportedAndStays) {
  fs::create_directory(script("folder.sh"));
  const std::string records = runPass();
  EXPECT_NE(records.find("run file " + script("folder.sh").string()), std::string::npos);
  EXPECT_NE(records.find("remove " + script("folder.sh").string()), std::string::npos) << records;
  EXPECT_TRUE(fs::is_directory(script("folder.sh")));
}

TEST_F(OneShotRunner, UnopenableLogLeavesTheScriptForTheNextPass) {
  writeFile(script("wait.sh"), "touch \"$PWD/RAN\"\n");
  fs::remove_all(monitor_ / "log");
  const std::string records = runPass();
  EXPECT_NE(records.find("open " + log("wait.sh").string()), std::string::npos) << records;
  EXPECT_TRUE(fs::exists(script("wait.sh")));
  EXPECT_FALSE(fs::exists(tmp_.path() / "RAN"));

  fs::create_directory(monitor_ / "log");
  runPass();
  EXPECT_FALSE(fs::exists(script("wait.sh")));
  EXPECT_TRUE(fs::exists(tmp_.path() / "RAN"));
}

TEST_F(OneShotRunner, LogsThatAreNoRegularFileAreRefusedWithoutWaiting) {
  // Opening a FIFO that nobody reads for writing would wait for a reader,
  // and hold every page of the daemon with it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to a fifo",
       [this](const fs::path& at) {
         ASSERT_EQ(::mkfifo((tmp_.path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink(tmp_.path() / "fifo", at);
       }},
      {"link to a device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
  };
  writeFile(script("x.sh"), "touch \"$PWD/RAN\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(log("x.sh"));
    const std::string records = runPass();
    EXPECT_NE(records.find("ERR open " + log("x.sh").string() + ": not a regular file"), std::string::npos)
        << records;
    EXPECT_TRUE(fs::exists(script("x.sh")));
    EXPECT_FALSE(fs::exists(tmp_.path() / "RAN"));
    fs::remove(log("x.sh"));
    fs::remove(tmp_.path() / "fifo");
  }
  runPass();
  EXPECT_TRUE(fs::exists(tmp_.path() / "RAN"));
}

TEST_F(OneShotRunner, UntrustedFoldersAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    fs::path folder;
    mode_t mode;
    const char* refusal = "ERR refusing to run scripts from ";
  };
  const std::vector<Case> cases = {
      {"run_once writable by others", monitor_ / "run_once", 0777},
      {"run_once writable by group", monitor_ / "run_once", 0770},
      {"monitor folder writable by others", monitor_, 01777},
      // Others could plant a FIFO or a link where a script's output goes.
      {"log writable by others", monitor_ / "log", 0777, "ERR refusing to run scripts with their output in "},
  };
  writeFile(script("x.sh"), "touch \"$PWD/RAN\"\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(c.folder.c_str(), c.mode);
    const std::string records = runPass();
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << records;
    EXPECT_NE(records.find(c.refusal + c.folder.string()), std::string::npos) << records;
    EXPECT_TRUE(fs::exists(script("x.sh")));
    EXPECT_FALSE(fs::exists(tmp_.path() / "RAN"));
    ::chmod(c.folder.c_str(), 0700);
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(script("").c_str(), 65534, 65534), 0);
    const std::string records = runPass();
    EXPECT_NE(records.find("owned by uid 65534"), std::string::npos) << records;
    EXPECT_TRUE(fs::exists(script("x.sh")));
    ASSERT_EQ(::chown(script("").c_str(), 0, 0), 0);
  }
  runPass();
  EXPECT_FALSE(fs::exists(script("x.sh")));
  EXPECT_TRUE(fs::exists(tmp_.path() / "RAN"));
}

TEST_F(OneShotRunner, ListingErrorsReachTheCaller) {
  fs::remove(monitor_ / "run_once");
  writeFile(monitor_ / "run_once", "");
  EXPECT_THROW(runPass(), std::system_error);
}

TEST_F(OneShotRunner, LoopCheckReadsTheMonitorDirectoryAtEachPass) {
  writeFile(script("x.sh"), "echo x\n");
  DaemonState state{.folders = {.MONITOR_DIR = monitor_.string()}};
  boost::asio::io_context ioContext;
  boost::asio::co_spawn(ioContext, loopCheck(7, state), [](std::exception_ptr error) { EXPECT_FALSE(error); });
  {
    testing::LogCapture capture;
    ioContext.run();
  }
  EXPECT_EQ(readFile(log("x.sh")), "x\n");
}

}  // namespace
}  // namespace kiv_daemon
