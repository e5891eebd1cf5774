/*
 * Tests MonitorFolderLock, which locks run_once/.kiv_daemon.lock so that one daemon at a time runs
 * a monitor folder's scripts. claim() returns an error text only when another process holds the
 * lock, and held() tells whether this object has it. A helper forks a child to hold the lock,
 * because a lock is per process and a second one taken in the same process would be granted.
 * Untrusted or missing folders, and lock files that cannot be opened, leave the lock unheld; the
 * latter cause one warning.
 */
#include "main/monitor_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main/monitor_folders.hpp"
#include "main/tests/test_support.hpp"

namespace kiv_daemon {
namespace {

namespace fs = std::filesystem;

// Another process that locks a folder and holds it until this object goes:
// the lock belongs to a process, so a second lock in this one would be granted.
class LockInAnotherProcess {
 public:
  // The child reports over "ready" whether it got the lock, then blocks reading "release". Closing
  // the parent's write end ends that read, and the child exits, dropping the lock.
  explicit LockInAnotherProcess(const std::string& monitorDir) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char locked = 0;
      try {
        MonitorFolderLock lock(monitorDir);
        // Success needs both a claim with no error text and held() confirming it, so a claim that
        // declined quietly reads as 0.
        locked = !lock.claim() && lock.held() ? 1 : 0;
        (void)!::write(ready[1], &locked, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);  // until the parent closes its end
      } catch (...) {
        (void)!::write(ready[1], &locked, 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char locked = 0;
    // If the child dies before writing, read returns 0 bytes and the lock counts as not taken.
    locked_ = ::read(ready[0], &locked, 1) == 1 && locked == 1;
    ::close(ready[0]);
  }
  // Closing release_ lets the child finish. Waiting for it ensures the lock is gone when the
  // destructor returns.
  ~LockInAnotherProcess() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(MonitorFolderLock, SecondHolderIsRefusedNamingTheFolderAndTheHolder) {
  testing::TempDir tmp;
  createMonitorFolders(tmp.str());
  // This object exists before the other process locks and is claimed again later, so one instance
  // can retry its claim.
  MonitorFolderLock second(tmp.str());
  {
    const LockInAnotherProcess first(tmp.str());
    ASSERT_TRUE(first.locked());
    // The refusal names both the folder and the pid of the holding process.
    EXPECT_EQ(second.claim(),
              "monitor folder " + tmp.str() + " is in use by another daemon (pid " + std::to_string(first.pid()) + ")");
    EXPECT_FALSE(second.held());
  }
  // The holder's end frees the folder.
  EXPECT_EQ(second.claim(), std::nullopt);
  EXPECT_TRUE(second.held());
  struct stat status {};
  ASSERT_EQ(::stat((tmp / "run_once/.kiv_daemon.lock").c_str(), &status), 0);
  // The lock file is created readable and writable by its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The lock lives only inside run_once; no lock file appears in the monitor folder itself.
  EXPECT_FALSE(fs::exists(tmp / ".daemon.lock"));
}

TEST(MonitorFolderLock, FolderThatIsNotTrustedIsLockedOnlyOnceItIs) {
  struct Case {
    const char* name;
    const char* folder;  // made writable by others, or removed
    bool remove;
  };
  const Case cases[] = {
      {"monitor folder writable by others", "", false},
      {"run_once writable by others", "run_once", false},
      {"run_once missing", "run_once", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    createMonitorFolders(tmp.str());
    // An empty folder name makes this the monitor folder itself.
    const fs::path folder = tmp.path() / c.folder;
    if (c.remove) {
      fs::remove(folder);
    } else {
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    testing::LogCapture log;
    MonitorFolderLock lock(tmp.str());
    // An untrusted or missing folder yields no error text and no lock, and no lock file is created
    // in it.
    EXPECT_EQ(lock.claim(), std::nullopt);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(fs::exists(tmp / "run_once/.kiv_daemon.lock"));
    if (c.remove) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    // Once the folder is private again, the same object takes the lock. The empty log shows that
    // neither the refusal nor the recovery was logged.
    EXPECT_EQ(lock.claim(), std::nullopt);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(log.text(), "");
  }
}

TEST(MonitorFolderLock, LockFileThatCanNotBeUsedGivesOneWarningAndNoLock) {
  // Each planted entry puts something at the lock file's path that can not be opened as a lock;
  // openError is the reason expected in the warning.
  for (const auto& c : testing::plantedEntries()) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    createMonitorFolders(tmp.str());
    const std::string lockFile = tmp / "run_once/.kiv_daemon.lock";
    c.plant(lockFile, tmp.path() / "elsewhere");
    testing::LogCapture log;
    MonitorFolderLock lock(tmp.str());
    EXPECT_EQ(lock.claim(), std::nullopt);
    // A second claim on the same object must neither lock nor warn again.
    EXPECT_EQ(lock.claim(), std::nullopt);
    EXPECT_FALSE(lock.held());
    const std::string warning = "WRN can not lock " + lockFile + " (" + c.openError + "): a second daemon on " +
                                tmp.str() + " would not be kept from running its scripts too";
    EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
    // The first and last positions of the warning match, so it appears exactly once.
    EXPECT_EQ(log.text().find(warning), log.text().rfind(warning)) << "warned more than once";
    // The second path given to plant still does not exist, so claiming created nothing there.
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  }
}

}  // namespace
}  // namespace kiv_daemon
