/*
 * Tests runOneShotScripts, a coroutine that runs each visible ".sh" file in a monitor folder's
 * "run_once" once per pass, appends its output to log/<name>.log and removes it; it also tests
 * loopCheck, which drives such passes. A fixture builds a private monitor folder under a temporary
 * directory, makes that directory the working directory, and runs each pass on its own io_context.
 * The OneShotReports object persists across passes, so the tests can check that a repeated
 * condition is reported only once. Cases cover order, odd names, entries that are not regular
 * files, scripts replaced or removed while running, state a killed daemon left under
 * .kiv_daemon.runs, and untrusted folders or logs.
 */
#include "main/one_shot_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>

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
  // The comma expression creates the monitor folders before cwd_ is built. Members initialise in
  // declaration order (tmp_, monitor_, cwd_), and cwd_ is handed tmp_.path().
  OneShotRunner() : monitor_(tmp_.path() / "mon"), cwd_((createMonitorFolders(monitor_.string()), tmp_.path())) {}

  fs::path script(const std::string& name) const { return monitor_ / "run_once" / name; }
  fs::path log(const std::string& name) const { return monitor_ / "log" / (name + ".log"); }

  // One pass on its own event loop, with what earlier passes reported;
  // returns the log records it wrote.
  std::string runPass() {
    // The capture exists before the coroutine starts, so every record of the pass lands in it.
    testing::LogCapture capture;
    boost::asio::io_context ioContext;
    std::exception_ptr failure;
    CommandQueue commands;
    boost::asio::co_spawn(ioContext, runOneShotScripts(monitor_.string(), commands, reports_),
                          [&](std::exception_ptr error) { failure = error; });
    ioContext.run();
    if (failure) std::rethrow_exception(failure);
    return capture.text();
  }

  // The names of "run_once" in the order the directory yields them.
  std::vector<std::string> directoryOrder() const {
    std::vector<std::string> names;
    // script("") is the run_once folder itself. Reading raw readdir order lets the test check the
    // runner against it instead of assuming alphabetical order.
    DIR* dir = ::opendir(script("").c_str());
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }

  // Every entry of "run_once", hidden ones included.
  std::vector<std::string> allEntries() const {
    std::vector<std::string> names;
    // Unlike directoryOrder, dot entries are included, so runner bookkeeping such as
    // .kiv_daemon.runs would show up if left behind.
    for (const auto& entry : fs::directory_iterator(monitor_ / "run_once")) names.push_back(entry.path().filename());
    return names;
  }

  testing::TempDir tmp_;
  fs::path monitor_;
  testing::WorkingDirectory cwd_;
  OneShotReports reports_;
};

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes one past each match, so overlapping matches count: "aaa" holds "aa" twice.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST_F(OneShotRunner, RunsEachScriptOnceInDirectoryOrderAndAppendsItsOutput) {
  // Written in the order b, a, c, so neither write order nor name order has to match directory
  // order.
  for (const std::string name : {"b.sh", "a.sh", "c.sh"}) writeFile(script(name), "echo out of " + name + "\n");
  writeFile(log("a.sh"), "earlier run\n");
  const auto order = directoryOrder();

  const std::string records = runPass();

  std::size_t at = 0;
  for (const auto& name : order) {
    // Each search starts at the previous match, so records that came in another order would not be
    // found.
    const auto line = records.find("run file " + script(name).string(), at);
    ASSERT_NE(line, std::string::npos) << name << " in order of " << records;
    at = line;
    EXPECT_FALSE(fs::exists(script(name))) << name;
  }
  // The log is appended to: a.sh's earlier content stays ahead of the new output.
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
  // With run_once removed, a pass is silent and does not throw.
  EXPECT_EQ(runPass(), "");  // a missing folder lists nothing
}

TEST_F(OneShotRunner, ShellCharactersInNamesAreNeverExecuted) {
  // If a name reached a shell as text, one of these would create INJECTED in the working directory
  // or in run_once.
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
  // Only names that end in ".sh", have something before the suffix and do not start with a dot are
  // scripts; the rest stay untouched and RAN is never made.
  writeFile(script("notes.txt"), "touch RAN\n");
  writeFile(script("script.sh.bak"), "touch RAN\n");
  writeFile(script(".hidden.sh"), "touch RAN\n");
  writeFile(script(".sh"), "touch RAN\n");
  EXPECT_EQ(runPass(), "");
  EXPECT_FALSE(fs::exists(tmp_.path() / "RAN"));
  for (const char* name : {"notes.txt", "script.sh.bak", ".hidden.sh", ".sh"}) EXPECT_TRUE(fs::exists(script(name)));
}

TEST_F(OneShotRunner, NeedsNoExecutePermissionAndDeletesFailingScripts) {
  // With mode 0600 and exit status 3, the script still runs and is removed, and the non-zero exit
  // is not logged as an error.
  writeFile(script("plain.sh"), "echo plain\nexit 3\n");
  ::chmod(script("plain.sh").c_str(), 0600);
  const std::string records = runPass();
  EXPECT_EQ(readFile(log("plain.sh")), "plain\n");
  EXPECT_FALSE(fs::exists(script("plain.sh")));
  EXPECT_EQ(records.find("ERR"), std::string::npos) << records;
}

TEST_F(OneShotRunner, ScriptThatDeletesItselfIsReportedOnce) {
  // self.sh removes itself by its full path and by0.sh through $0, so both are gone before the
  // runner removes them. Each gets one record of the failed removal, and "Traceback" appears once
  // per such script.
  writeFile(script("self.sh"), "rm -- '" + script("self.sh").string() + "'\necho gone\n");
  writeFile(script("next.sh"), "echo next\n");
  writeFile(script("by0.sh"), "rm -- \"$0\"\n");
  const std::string records = runPass();
  EXPECT_NE(records.find("remove " + script("self.sh").string()), std::string::npos) << records;
  EXPECT_NE(records.find("remove " + script("by0.sh").string()), std::string::npos) << records;
  EXPECT_EQ(countOf(records, "Traceback"), 2u) << records;
  EXPECT_EQ(readFile(log("self.sh")), "gone\n");
  EXPECT_EQ(readFile(log("next.sh")), "next\n");  // the pass goes on
  // A second pass finds nothing to do and leaves no entry behind.
  EXPECT_EQ(runPass(), "");
  EXPECT_EQ(allEntries(), std::vector<std::string>{});
}

TEST_F(OneShotRunner, EntriesThatAreNoRegularFileAreSkippedOnceAndStay) {
  // bash would wait on a FIFO until someone wrote to it, and every command
  // queued behind it with it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  // Each case makes something other than a regular file, directly or through a link. why is the
  // reason expected after "ERR skipping <path>: ".
  const std::vector<Case> cases = {
      {"fifo.sh", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file but a FIFO"},
      {"link to a fifo.sh",
       [this](const fs::path& at) {
         ASSERT_EQ(::mkfifo((tmp_.path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink(tmp_.path() / "fifo", at);
       },
       "not a regular file but a FIFO"},
      {"folder.sh", [](const fs::path& at) { fs::create_directory(at); }, "not a regular file but a folder"},
      {"device.sh", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, "not a regular file but a device"},
      {"socket.sh",
       [](const fs::path& at) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         // sun_path starts zero-filled, and the copy leaves its last byte zero, so the path stays
         // terminated; the assertion checks that it fits.
         sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
         ASSERT_LT(at.string().size(), sizeof address.sun_path);
         at.string().copy(address.sun_path, sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "not a regular file but a socket"},
      {"dangling.sh", [this](const fs::path& at) { fs::create_symlink(tmp_.path() / "missing", at); },
       "a link that leads to no file"},
  };
  for (const auto& c : cases) c.make(script(c.name));
  writeFile(script("after.sh"), "echo after\n");

  const std::string records = runPass();
  EXPECT_EQ(readFile(log("after.sh")), "after\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skipped = "ERR skipping " + script(c.name).string() + ": ";
    EXPECT_EQ(countOf(records, skipped), 1u) << records;
    EXPECT_NE(records.find(skipped + c.why), std::string::npos) << records;
    EXPECT_EQ(records.find("run file " + script(c.name).string()), std::string::npos) << records;
    // symlink_status tests the entry itself, so even dangling links must be left in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(script(c.name))));
  }
  EXPECT_EQ(records.find("Traceback"), std::string::npos) << records;

  // Said once, not at every pass; a new entry under the same name is news.
  EXPECT_EQ(runPass(), "");
  ASSERT_EQ(::mkfifo((tmp_.path() / "new fifo").c_str(), 0600), 0);
  // A new FIFO now has the old FIFO's name and folder.sh is gone; only the new FIFO is reported.
  fs::rename(tmp_.path() / "new fifo", script("fifo.sh"));
  fs::remove(script("folder.sh"));
  EXPECT_EQ(countOf(runPass(), "ERR skipping "), 1u);
  EXPECT_EQ(runPass(), "");  // the new FIFO is remembered in place of the old
  // folder.sh was absent for one pass, so its reappearance is reported again.
  fs::create_directory(script("folder.sh"));  // gone for a pass, then back
  EXPECT_EQ(countOf(runPass(), "ERR skipping " + script("folder.sh").string()), 1u);
}

TEST_F(OneShotRunner, ScriptDroppedAgainWhileItRunsStaysAndRunsOnceMore) {
  // The new version is moved onto the name while the old one runs, as a
  // deployer's mv does.
  writeFile(tmp_.path() / "v2", "echo v2\n");
  // While running, the script moves v2 onto its own name. The runner leaves that new file for the
  // next pass instead of removing it.
  writeFile(script("job.sh"), "echo v1\nmv \"$PWD/v2\" '" + script("job.sh").string() + "'\n");
  runPass();
  EXPECT_EQ(readFile(log("job.sh")), "v1\n");
  EXPECT_EQ(readFile(script("job.sh")), "echo v2\n");

  runPass();
  EXPECT_EQ(readFile(log("job.sh")), "v1\nv2\n");
  EXPECT_EQ(allEntries(), std::vector<std::string>{});  // nothing left, nothing hidden
  // After v2 has run, a third pass has nothing left to run.
  EXPECT_EQ(runPass(), "");
  EXPECT_EQ(readFile(log("job.sh")), "v1\nv2\n");
}

TEST_F(OneShotRunner, ScriptRunsByItsOwnPathAndWhatItWritesBesideItselfStays) {
  writeFile(script("data.txt"), "data\n");
  // $0 and BASH_SOURCE[0] both give the script's full path in run_once. The script can therefore
  // read data.txt beside it, and after cd, pwd prints run_once.
  writeFile(script("job.sh"),
            "echo \"$0\"\n"
            "echo \"${BASH_SOURCE[0]}\"\n"
            "cat \"$(dirname \"$0\")/data.txt\"\n"
            "cd \"$(dirname \"${BASH_SOURCE[0]}\")\" && pwd && echo written > result.txt\n");
  const std::string records = runPass();
  EXPECT_EQ(records.find("ERR"), std::string::npos) << records;
  const std::string path = script("job.sh").string();
  EXPECT_EQ(readFile(log("job.sh")), path + "\n" + path + "\ndata\n" + (monitor_ / "run_once").string() + "\n");
  EXPECT_EQ(runPass(), "");
  auto left = allEntries();
  std::sort(left.begin(), left.end());
  // Files that are not scripts stay, including the one the script wrote, and no hidden runner
  // entry is left.
  EXPECT_EQ(left, (std::vector<std::string>{"data.txt", "result.txt"}));
  EXPECT_EQ(readFile(script("result.txt")), "written\n");
}

TEST_F(OneShotRunner, FolderAnEarlierVersionRanScriptsFromIsLeftAsItIs) {
  // Scripts of that version may have written files there.
  writeFile(script(".kiv_daemon.running/job.sh"), "echo old\n");
  writeFile(script(".kiv_daemon.running/their-output.txt"), "keep\n");
  writeFile(script("job.sh"), "echo job\n");
  runPass();
  EXPECT_EQ(readFile(log("job.sh")), "job\n");
  EXPECT_EQ(readFile(script(".kiv_daemon.running/their-output.txt")), "keep\n");
  EXPECT_EQ(readFile(script(".kiv_daemon.running/job.sh")), "echo old\n");
}

// A process (here: the test itself) that holds the lock of a run, through
// an open file description of its own.
class LockHolder {
 public:
  // An open file description of its own makes this flock compete with the runner's, as another
  // process would. If open fails, fd_ is -1 and the flock expectation fails.
  explicit LockHolder(const fs::path& lock) : fd_(::open(lock.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << lock;
  }
  ~LockHolder() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A process the test started and ends, whatever the test's outcome.
struct StartedProcess {
  // A pid of 0 means nothing was started. SIGKILL ends the background sleep even if an assertion
  // stops the test early.
  pid_t pid = 0;
  ~StartedProcess() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST_F(OneShotRunner, EveryProcessOfARunHoldsItsLockAndAServiceItLeavesHoldsNothingUp) {
  // flock(1) on a descriptor of its own tries the lock as a second run would.
  writeFile(script("svc.sh"),
            "lock=$(readlink /proc/$$/fd/1000)\n"
            "echo \"$lock\"\n"
            "flock -n \"$lock\" true && echo free || echo held\n"
            "sleep 60 & echo $! > \"$PWD/service\"\n");
  runPass();
  // Each script's run keeps its lock at .kiv_daemon.runs/<script name>/lock inside run_once.
  const fs::path lock = script(".kiv_daemon.runs/svc.sh/lock");
  // "held" shows that bash, during its run, holds the lock a second run would try.
  EXPECT_EQ(readFile(log("svc.sh")), lock.string() + "\nheld\n");
  StartedProcess service{.pid = std::stoi(readFile(tmp_.path() / "service"))};
  // run_once is empty although the service still runs, so the runs folder was removed.
  EXPECT_EQ(allEntries(), std::vector<std::string>{});
  // The service lives on with the lock of a run that has ended: the file is
  // gone, and the same script dropped again runs at once.
  const std::string held = fs::read_symlink("/proc/" + std::to_string(service.pid) + "/fd/1000");
  // /proc shows " (deleted)" for an unlinked file: the service holds the lock of a file that is
  // gone. A new run's lock is a fresh file, so svc.sh runs again without a "not running" warning.
  EXPECT_EQ(held, lock.string() + " (deleted)");
  writeFile(script("svc.sh"), "echo again\n");
  EXPECT_EQ(runPass().find("not running"), std::string::npos);
  EXPECT_EQ(readFile(log("svc.sh")), lock.string() + "\nheld\nagain\n");
}

TEST_F(OneShotRunner, WhatADaemonKilledOnTheWayLeftIsFinishedAndNoScriptIsHiddenOrRunTwiceAtOnce) {
  // Each case is what a daemon killed at one step leaves in the run's folder.
  const fs::path runs = script(".kiv_daemon.runs");
  const fs::path run = runs / "job.sh";
  // lstat gives the entry's own device and inode, as "dev ino", without following links.
  const auto identity = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
  };
  // Makes the run folder with private modes and writes record into its lock file. The cases write
  // "ran <dev ino>" for the file that ran, then "ended" after bash finished.
  const auto leaveRun = [&](const std::string& record) {
    fs::create_directories(run);
    ::chmod(runs.c_str(), 0700);
    ::chmod(run.c_str(), 0700);
    writeFile(run / "lock", record);
  };
  struct Case {
    const char* name;
    // Leaves the state; returns the lock to hold (none: no process holds it).
    std::function<std::optional<fs::path>()> leave;
    // The log after one pass, and after two (with the lock let go in between).
    std::string afterOnePass;
    std::string afterTwoPasses;
    bool waits = false;
  };
  const std::vector<Case> cases = {
      {"killed before its record was written",
       [&]() -> std::optional<fs::path> {
         writeFile(script("job.sh"), "echo job\n");
         // An empty record means the daemon died before noting which file ran, so the script
         // counts as not run and runs.
         leaveRun("");
         return std::nullopt;
       },
       "job\n", "job\n"},
      {"killed during a run that has ended since: it runs again",
       [&]() -> std::optional<fs::path> {
         writeFile(script("job.sh"), "echo job\n");
         // The record names the script still at the name, and nobody holds the lock, so its
         // processes are gone and it runs again.
         leaveRun("ran " + identity(script("job.sh")) + "\n");
         return std::nullopt;
       },
       "job\n", "job\n"},
      {"killed during a run whose processes live: it waits for them",
       [&]() -> std::optional<fs::path> {
         writeFile(script("job.sh"), "echo job\n");
         leaveRun("ran " + identity(script("job.sh")) + "\n");
         // Same record, but the test holds the lock, like live processes of that run; the pass
         // waits and warns once.
         return run / "lock";
       },
       "", "job\n", true},
      {"killed after bash ended: a service it left holds nothing up",
       [&]() -> std::optional<fs::path> {
         writeFile(script("job.sh"), "echo job\n");
         // "ended" means bash finished, so a lock still held counts as a left service and does not
         // delay the run.
         leaveRun("ran " + identity(script("job.sh")) + "\nended\n");
         return run / "lock";
       },
       "job\n", "job\n"},
      {"killed between the removal's steps, the file that ran taken aside: it goes",
       [&]() -> std::optional<fs::path> {
         writeFile(script("job.sh"), "echo job\n");
         leaveRun("ran " + identity(script("job.sh")) + "\nended\n");
         // The recorded file itself lies in the run folder as "script". The pass completes its
         // removal and nothing runs.
         fs::rename(script("job.sh"), run / "script");
         return run / "lock";
       },
       "", ""},
      {"killed between the removal's steps, a newer script taken aside: it comes back and runs",
       [&]() -> std::optional<fs::path> {
         writeFile(tmp_.path() / "ran", "");
         // The record names an unrelated file, so the "script" in the run folder is not the one
         // that ran. It is put back under its name and runs at the next pass.
         leaveRun("ran " + identity(tmp_.path() / "ran") + "\nended\n");
         writeFile(run / "script", "echo newer\n");
         return std::nullopt;
       },
       "", "newer\n"},
      {"killed between the removal's steps, and a still newer script has the name: that one wins",
       [&]() -> std::optional<fs::path> {
         writeFile(tmp_.path() / "ran", "");
         leaveRun("ran " + identity(tmp_.path() / "ran") + "\nended\n");
         writeFile(run / "script", "echo newer\n");
         // A still newer file already holds the name. That file runs, and the set-aside one is
         // dropped, so only "newest" is logged.
         writeFile(script("job.sh"), "echo newest\n");
         return std::nullopt;
       },
       "newest\n", "newest\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LockHolder> holder;
    // holder lives until reset, so the lock is free again for the second pass.
    if (const auto lock = c.leave()) holder.emplace(*lock);
    const auto logged = [&] { return fs::exists(log("job.sh")) ? readFile(log("job.sh")) : ""; };
    std::string records = runPass();
    EXPECT_EQ(logged(), c.afterOnePass) << records;
    if (c.waits) {
      EXPECT_EQ(countOf(records, "WRN not running " + script("job.sh").string() + " yet: processes of an earlier run"),
                1u)
          << records;
      // While the lock is still held, a further pass says nothing and the script stays.
      EXPECT_EQ(runPass(), "");  // said once
      EXPECT_TRUE(fs::exists(script("job.sh")));
    }
    holder.reset();
    records += runPass();
    EXPECT_EQ(logged(), c.afterTwoPasses) << records;
    EXPECT_EQ(records.find("ERR"), std::string::npos) << records;
    EXPECT_EQ(allEntries(), std::vector<std::string>{});  // nothing left, nothing hidden
    // Removing the log and the "ran" file lets the next case start from a clean state.
    fs::remove(log("job.sh"));
    fs::remove(tmp_.path() / "ran");
  }
}

TEST_F(OneShotRunner, SomethingElseWhereRunsAreKeptIsRefusedUntilItIsGone) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  writeFile(elsewhere / "keep", "");
  const fs::path runs = script(".kiv_daemon.runs");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  // Each case puts something other than a private folder where runs are kept. A link to a folder
  // is refused as "not a directory", so the link is not followed.
  const std::vector<Case> cases = {
      {"a file", [&] { writeFile(runs, ""); }, "not a directory"},
      {"a link to a folder elsewhere", [&] { fs::create_symlink(elsewhere, runs); }, "not a directory"},
      {"a folder writable by others",
       [&] {
         fs::create_directory(runs);
         ::chmod(runs.c_str(), 0777);
       },
       "writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    writeFile(script("x.sh"), "echo x\n");
    // Two passes give one record in total: the refusal is said once, and x.sh is not run.
    const std::string records = runPass() + runPass();
    EXPECT_EQ(countOf(records, "ERR refusing to run scripts with their runs kept in " + runs.string() + ": " + c.why),
              1u)
        << records;
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << records;
    EXPECT_TRUE(fs::exists(script("x.sh")));
    // fs::remove deletes a link itself, not its target, so elsewhere/keep survives.
    fs::remove(runs);
    // With the obstacle gone, the next pass logs that it is running scripts again and runs x.sh.
    EXPECT_NE(runPass().find("running scripts from"), std::string::npos);
    EXPECT_EQ(readFile(log("x.sh")), "x\n");
    fs::remove(log("x.sh"));
  }
  EXPECT_EQ(allEntries(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST_F(OneShotRunner, LinkToAScriptRunsAndOnlyTheLinkGoes) {
  writeFile(tmp_.path() / "job", "echo linked\n");
  // The link is what runs; only the link is removed, and its target keeps its content.
  fs::create_symlink(tmp_.path() / "job", script("link.sh"));
  runPass();
  EXPECT_EQ(readFile(log("link.sh")), "linked\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(script("link.sh"))));
  EXPECT_EQ(readFile(tmp_.path() / "job"), "echo linked\n");
}

TEST_F(OneShotRunner, UnopenableLogLeavesTheScriptForTheNextPass) {
  writeFile(script("wait.sh"), "touch \"$PWD/RAN\"\n");
  // Without the log folder, opening the log fails. The failure is recorded with the log's path,
  // and the script is neither run nor removed.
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
  // Each case puts a FIFO, or a link to a FIFO or a device, at the log path. The log is refused as
  // not a regular file before the script runs.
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
    // Removing a path that does not exist returns false, so this is harmless in the cases without
    // a FIFO in tmp.
    fs::remove(tmp_.path() / "fifo");
  }
  // With nothing left at the log path, the script finally runs.
  runPass();
  EXPECT_TRUE(fs::exists(tmp_.path() / "RAN"));
}

TEST_F(OneShotRunner, UntrustedFoldersAreRefusedOnceUntilUsableAgain) {
  struct Case {
    const char* name;
    fs::path folder;
    mode_t mode;
    const char* refusal = "ERR refusing to run scripts from ";
  };
  // Each mode sets a group or other write bit. A log folder writable by others gets its own
  // refusal text.
  const std::vector<Case> cases = {
      {"run_once writable by others", monitor_ / "run_once", 0777},
      {"run_once writable by group", monitor_ / "run_once", 0770},
      {"monitor folder writable by others", monitor_, 01777},
      // Others could plant a FIFO or a link where a script's output goes.
      {"log writable by others", monitor_ / "log", 0777, "ERR refusing to run scripts with their output in "},
  };
  const std::string usableAgain = "running scripts from " + (monitor_ / "run_once").string() + " again";
  const auto refusedThenUsable = [&](const std::string& refusal) {
    writeFile(script("x.sh"), "touch \"$PWD/RAN\"\n");
    std::string records;
    // Three passes yield one line in total: the refusal is said once, and the script stays unrun.
    for (int pass = 0; pass < 3; ++pass) records += runPass();
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << records;
    EXPECT_NE(records.find(refusal), std::string::npos) << records;
    EXPECT_TRUE(fs::exists(script("x.sh")));
    EXPECT_FALSE(fs::exists(tmp_.path() / "RAN"));
    return records;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(c.folder.c_str(), c.mode);
    refusedThenUsable(c.refusal + c.folder.string());
    ::chmod(c.folder.c_str(), 0700);
    // Restoring 0700 gives one "again" record, and the waiting script runs, creating RAN.
    const std::string records = runPass();
    EXPECT_EQ(countOf(records, usableAgain), 1u) << records;
    EXPECT_TRUE(fs::remove(tmp_.path() / "RAN"));
    // With RAN removed and the script gone, the next pass is silent.
    EXPECT_EQ(runPass(), "");
  }
  // Only root can change an owner. A run_once owned by a uid other than root or the test's own is
  // refused with a message naming that uid.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(script("").c_str(), 65534, 65534), 0);
    refusedThenUsable("owned by uid 65534");
    ASSERT_EQ(::chown(script("").c_str(), 0, 0), 0);
    EXPECT_EQ(countOf(runPass(), usableAgain), 1u);
    EXPECT_TRUE(fs::exists(tmp_.path() / "RAN"));
  }
}

TEST_F(OneShotRunner, ListingErrorsReachTheCaller) {
  fs::remove(monitor_ / "run_once");
  // A regular file in place of run_once makes listing fail, and the system_error comes out of the
  // coroutine through runPass.
  writeFile(monitor_ / "run_once", "");
  EXPECT_THROW(runPass(), std::system_error);
}

TEST_F(OneShotRunner, LoopCheckReadsTheMonitorDirectoryAtEachPass) {
  writeFile(script("x.sh"), "echo x\n");
  DaemonState state{.folders = {.MONITOR_DIR = monitor_.string()}};
  boost::asio::io_context ioContext;
  // run() returns only once loopCheck's coroutine completes, and the handler requires it to end
  // without an exception.
  boost::asio::co_spawn(ioContext, loopCheck(7, state), [](std::exception_ptr error) { EXPECT_FALSE(error); });
  {
    testing::LogCapture capture;
    // The capture swallows the loop's records. x.sh's log then shows that a pass ran from the
    // MONITOR_DIR given in state.
    ioContext.run();
  }
  EXPECT_EQ(readFile(log("x.sh")), "x\n");
}

}  // namespace
}  // namespace kiv_daemon
