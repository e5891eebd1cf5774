/*
 * Tests createMonitorFolders, which makes a monitor folder with its "run_once" and "log"
 * subfolders, and untrustedFolderReason, which judges a stat result. New folders, parents
 * included, get mode 0700, existing ones keep their mode, and a file where a subfolder belongs
 * throws system_error. The trust rules are checked on filled-in stat structs, so owner and type
 * can be set freely.
 */
#include "main/monitor_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/tests/test_support.hpp"

namespace kiv_daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits.
mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(MonitorFolders, NewFoldersAndParentsArePrivate) {
  TempDir tmp;
  const fs::path monitor = tmp.path() / "a" / "mon";
  createMonitorFolders(monitor.string());
  // The parent "a" is created on the way and must come out 0700 too, like the three folders under
  // it.
  for (const fs::path& folder : {tmp.path() / "a", monitor, monitor / "run_once", monitor / "log"}) {
    EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
  }
  // A second start accepts what is there.
  EXPECT_NO_THROW(createMonitorFolders(monitor.string()));
}

TEST(MonitorFolders, ExistingFoldersKeepTheirMode) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "mon" / "log");
  ::chmod((tmp.path() / "mon").c_str(), 0755);
  const testing::WorkingDirectory cwd(tmp.path());
  // The relative name resolves against the working directory set by cwd, so the folder used is
  // tmp/mon.
  createMonitorFolders("mon");  // relative to the working directory
  // The existing 0755 folder is not tightened, while run_once, created by this call, is 0700.
  EXPECT_EQ(permissionsOf(tmp.path() / "mon"), 0755u);
  EXPECT_EQ(permissionsOf(tmp.path() / "mon" / "run_once"), 0700u);
}

TEST(MonitorFolders, FileInTheWayIsAnError) {
  TempDir tmp;
  // A regular file named run_once sits in the monitor folder, tmp itself, so making that subfolder
  // fails.
  testing::writeFile(tmp.path() / "run_once", "");
  EXPECT_THROW(createMonitorFolders(tmp.str()), std::system_error);
}

TEST(MonitorFolders, TrustRules) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
    bool trusted;
  };
  const uid_t self = ::geteuid();
  // other is any uid different from the test's own: 4242, or 4243 if the test runs as 4242.
  const uid_t other = self == 4242 ? 4243 : 4242;
  // Trusted needs a directory owned by the caller or root, with neither the group nor the other
  // write bit set. The sticky bit does not excuse a world-writable folder.
  const std::vector<Case> cases = {
      {"own private folder", S_IFDIR | 0700, self, true},
      {"own folder readable by all", S_IFDIR | 0755, self, true},
      {"root's folder", S_IFDIR | 0755, 0, true},
      {"group-writable", S_IFDIR | 0770, self, false},
      {"world-writable", S_IFDIR | 0707, self, false},
      {"sticky world-writable like /tmp", S_IFDIR | 01777, 0, false},
      {"another user's folder", S_IFDIR | 0700, other, false},
      {"not a folder", S_IFREG | 0600, self, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status {};
    status.st_mode = c.mode;
    status.st_uid = c.uid;
    // A folder counts as trusted exactly when no reason is returned.
    EXPECT_EQ(!untrustedFolderReason(status).has_value(), c.trusted);
  }
}

}  // namespace
}  // namespace kiv_daemon
