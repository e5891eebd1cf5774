#include "main/monitor_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "main/tests/test_support.hpp"

namespace kiv_daemon {
namespace {

namespace fs = std::filesystem;

// Another process that locks a folder and holds it until this object goes:
// the lock belongs to a process, so a second lock in this one would be granted.
class LockInAnotherProcess {
 public:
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
        const MonitorFolderLock lock(monitorDir);
        locked = 1;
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
    locked_ = ::read(ready[0], &locked, 1) == 1 && locked == 1;
    ::close(ready[0]);
  }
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
  {
    const LockInAnotherProcess first(tmp.str());
    ASSERT_TRUE(first.locked());
    try {
      const MonitorFolderLock second(tmp.str());
      ADD_FAILURE() << "a second lock was granted";
    } catch (const MonitorFolderInUseError& error) {
      EXPECT_EQ(std::string(error.what()), "monitor folder " + tmp.str() + " is in use by another daemon (pid " +
                                               std::to_string(first.pid()) + "): not starting a second one");
    }
  }
  // The holder's end frees the folder.
  EXPECT_NO_THROW(MonitorFolderLock{tmp.str()});
  struct stat status {};
  ASSERT_EQ(::stat((tmp / ".daemon.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(MonitorFolderLock, PlantedLockFileIsNeitherFollowedNorWaitedOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lockFile, const fs::path& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file elsewhere",
       [](const fs::path& lockFile, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lockFile); }},
      {"FIFO", [](const fs::path& lockFile, const fs::path&) { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& lockFile, const fs::path&) { fs::create_directory(lockFile); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    c.plant(tmp.path() / ".daemon.lock", tmp.path() / "elsewhere");
    try {
      const MonitorFolderLock lock(tmp.str());
      ADD_FAILURE() << "locked through a planted entry";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(tmp / ".daemon.lock"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  }
}

}  // namespace
}  // namespace kiv_daemon
