#include "main/script_runs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <vector>

#include "main/monitor_folders.hpp"
#include "main/one_shot_runner.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_system.hpp"

namespace kiv_daemon {

using utils_base::FileDescriptor;

namespace {

constexpr const char* kFolderName = ".kiv_daemon.runs";
constexpr const char* kLockName = "lock";
constexpr const char* kAsideName = "script";

// What a run's lock file says: the file that ran, and whether bash has ended.
struct RunRecord {
  FileIdentity ran;
  bool ended = false;
};

std::string recordText(const FileIdentity& ran) {
  return "ran " + std::to_string(ran.device) + " " + std::to_string(ran.inode) + "\n";
}

std::optional<RunRecord> readRecord(int lock) {
  char text[256];
  const ssize_t length = ::pread(lock, text, sizeof text - 1, 0);
  if (length <= 0) return std::nullopt;
  std::istringstream in(std::string(text, static_cast<std::size_t>(length)));
  std::string word;
  RunRecord record;
  if (!(in >> word >> record.ran.device >> record.ran.inode) || word != "ran") return std::nullopt;
  record.ended = (in >> word) && word == "ended";
  return record;
}

bool ownedByUs(const struct stat& status) { return status.st_uid == ::geteuid() || status.st_uid == 0; }

// The folder `name` of `at` when it is there and a private folder of ours; never
// through a link. Empty when nothing is there; UntrustedFolderError for
// anything else.
FileDescriptor openPrivateFolder(int at, const std::string& name, const std::string& path) {
  FileDescriptor folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) utils_base::throwSystemError("open " + path);
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) utils_base::throwSystemError("stat " + path);
  } else if (::fstat(folder.get(), &status) != 0) {
    utils_base::throwSystemError("stat " + path);
  }
  if (const auto reason = untrustedFolderReason(status)) {
    throw UntrustedFolderError("refusing to run scripts with their runs kept in " + path + ": " + *reason);
  }
  return folder;
}

void removeEntry(int folder, const char* name, const std::string& what, int flags = 0) {
  if (::unlinkat(folder, name, flags) != 0 && errno != ENOENT) utils_base::throwSystemError("remove " + what);
}

// Puts the script taken aside in `folder` back under `scriptPath`, unless a
// newer one has taken the name meanwhile: that one wins, as it would have over
// this one had the name never been taken aside.
void putBack(int folder, const std::string& folderPath, const std::string& scriptPath) {
  int err = ::renameat2(folder, kAsideName, AT_FDCWD, scriptPath.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (err == 0) return;
  if (err == EINVAL) {  // a file system without RENAME_NOREPLACE: a hard link never replaces either
    err = ::linkat(folder, kAsideName, AT_FDCWD, scriptPath.c_str(), 0) == 0 ? 0 : errno;
  }
  const std::string aside = folderPath + "/" + kAsideName;
  if (err != 0 && err != EEXIST) {
    utils_base::throwSystemError("put the newer " + scriptPath + " back (it is left as " + aside + ")", err);
  }
  removeEntry(folder, kAsideName, aside);
}

}  // namespace

void ScriptRun::ended() {
  if (!lockFile_) return;
  // Only a daemon killed before the script's removal would miss this line:
  // the script then runs again, as it would without it.
  try {
    utils_base::writeAll(lockFile_.get(), "ended\n", folderPath_);
  } catch (const std::system_error&) {
  }
}

bool ScriptRun::finish(const std::string& scriptPath) {
  if (!folder_) {  // nowhere to take it aside: looked at in place
    struct stat status {};
    if (::lstat(scriptPath.c_str(), &status) != 0) utils_base::throwSystemError("remove " + scriptPath);
    if (identityOf(status) != ran_) return false;
    if (::unlink(scriptPath.c_str()) != 0) utils_base::throwSystemError("remove " + scriptPath);
    return true;
  }
  const auto closeRun = [this] {
    ::unlinkat(folder_.get(), kLockName, 0);
    ::rmdir(folderPath_.c_str());
  };
  // Taken aside in one step first: a newer script moved onto the name from
  // then on is left alone, and what was taken is looked at in peace.
  // Comparing in place and then unlinking would delete a script moved in
  // between the two.
  if (::renameat(AT_FDCWD, scriptPath.c_str(), folder_.get(), kAsideName) != 0) {
    const int err = errno;
    closeRun();
    utils_base::throwSystemError("remove " + scriptPath, err);
  }
  // From here on, a failure leaves the record and the aside entry to the next
  // pass, which ends the removal.
  struct stat taken {};
  if (::fstatat(folder_.get(), kAsideName, &taken, AT_SYMLINK_NOFOLLOW) != 0) {
    utils_base::throwSystemError("stat " + folderPath_ + "/" + kAsideName);
  }
  const bool ran = identityOf(taken) == ran_;
  if (ran) {
    removeEntry(folder_.get(), kAsideName, scriptPath);
  } else {
    putBack(folder_.get(), folderPath_, scriptPath);
  }
  closeRun();
  return ran;
}

ScriptRuns::ScriptRuns(const std::string& runOnceDir)
    : runOnceDir_(runOnceDir), path_(runOnceDir + "/" + kFolderName) {
  open();
}

void ScriptRuns::open() {
  if (!folder_) folder_ = openPrivateFolder(AT_FDCWD, path_, path_);
}

void ScriptRuns::finishLeftovers() {
  if (!folder_) return;
  std::vector<std::string> names;
  auto listed = utils_base::DirectoryReader::adopt(FileDescriptor(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0)), path_);
  while (std::optional<std::string> name = listed.nextName()) {
    if (*name != "." && *name != "..") names.push_back(std::move(*name));
  }
  for (const auto& name : names) {
    try {
      finishLeftover(name);
    } catch (const UntrustedFolderError&) {
      // Not a run's folder (only the daemon's user or root can write here):
      // left as it is. A script of that name finds it in its way at its start.
    }
  }
}

ScriptRuns::~ScriptRuns() {
  if (folder_) ::rmdir(path_.c_str());  // only when no run is kept there
}

bool ScriptRuns::finishLeftover(const std::string& name) {
  const std::string folderPath = path_ + "/" + name;
  const FileDescriptor folder = openPrivateFolder(folder_.get(), name, folderPath);
  if (!folder) return true;
  const std::string lockPath = folderPath + "/" + kLockName;
  std::optional<RunRecord> record;
  struct stat status {};
  if (::fstatat(folder.get(), kLockName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    const FileDescriptor lock(S_ISREG(status.st_mode) && ownedByUs(status)
                                  ? ::openat(folder.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                  : -1);
    if (lock) {
      record = readRecord(lock.get());
      // A process of a run that has not ended still holds the lock. Where
      // flock fails for another reason it can tell nothing: the run is taken
      // as over, as before there were locks.
      if (!(record && record->ended) && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return false;
      }
    }
  } else if (errno != ENOENT) {
    utils_base::throwSystemError("stat " + lockPath);
  }
  // The run is over. A script taken aside for its removal is removed when it
  // is the file that ran (bash had ended), else put back under its name.
  if (::fstatat(folder.get(), kAsideName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (record && record->ended && identityOf(status) == record->ran) {
      removeEntry(folder.get(), kAsideName, folderPath + "/" + kAsideName);
    } else {
      putBack(folder.get(), folderPath, runOnceDir_ + "/" + name);
    }
  } else if (errno != ENOENT) {
    utils_base::throwSystemError("stat " + folderPath + "/" + kAsideName);
  }
  removeEntry(folder.get(), kLockName, lockPath);
  ::unlinkat(folder_.get(), name.c_str(), AT_REMOVEDIR);  // only when nothing else is in it
  return true;
}

std::optional<ScriptRun> ScriptRuns::start(const std::string& name, const FileIdentity& ran) {
  if (!folder_ && ::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    // A "run_once" that the daemon may not write to: nothing of the run can
    // be kept, and its script can not be removed either. It runs as it did
    // before there were locks (and so again at every pass).
    if (errno != EACCES && errno != EPERM && errno != EROFS) utils_base::throwSystemError("mkdir " + path_);
    return ScriptRun(ran, "mkdir " + path_ + ": " + std::generic_category().message(errno));
  }
  open();
  if (!finishLeftover(name)) return std::nullopt;
  const std::string folderPath = path_ + "/" + name;
  if (::mkdirat(folder_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    utils_base::throwSystemError("mkdir " + folderPath);
  }
  FileDescriptor folder = openPrivateFolder(folder_.get(), name, folderPath);
  if (!folder) utils_base::throwSystemError("open " + folderPath, ENOENT);
  // Made afresh: no one else has it open, let alone locked.
  const std::string lockPath = folderPath + "/" + kLockName;
  FileDescriptor lock(::openat(folder.get(), kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) utils_base::throwSystemError("create " + lockPath);
  std::optional<std::string> lockFailure;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    lockFailure = "flock " + lockPath + ": " + std::generic_category().message(errno);
  }
  utils_base::writeAll(lock.get(), recordText(ran), lockPath);
  return ScriptRun(std::move(folder), folderPath, std::move(lock), std::move(lockFailure), ran);
}

}  // namespace kiv_daemon
