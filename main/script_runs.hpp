#pragma once
// "run_once/.kiv_daemon.runs": what the daemon keeps of each script's run,
// so that a run never starts beside a live earlier run of the same script,
// not even after the daemon itself was killed (SIGKILL, the out-of-memory
// killer), and so that a script taken aside to be removed is never left
// hidden.
//
// A run of the script <name> has the folder ".kiv_daemon.runs/<name>", with:
// - "lock": made afresh for the run, locked with flock by the daemon and
//   handed to bash, so every process of the run (children included) holds the
//   lock until it ends or closes the descriptor. It records which file runs,
//   and "ended" once bash has ended: from then on what is left of the run
//   (a service it started) no longer holds up the script's name.
// - "script": where the file that ran is taken, at its removal, to be looked
//   at in peace (a newer script moved onto the name meanwhile is put back).
// A normal end removes the folder. What a daemon killed on the way leaves is
// finished by the next pass of the next daemon: a run that had not ended runs
// again once no process holds its lock, an aside entry is removed when it is
// the file that ran and put back under its name otherwise. A script whose run
// had ended but that was not yet taken aside runs again too: once the daemon
// that held it is gone, a newer file may have got its identity.
//
// Only one daemon at a time uses a monitor folder (its lock), and passes do
// not overlap, so nothing here races with itself.
#include <optional>
#include <string>
#include <utility>

#include "main/script_file.hpp"
#include "utils_base/file_descriptor.hpp"

namespace kiv_daemon {

// One run of one script, from its start until its script has been dealt with.
class ScriptRun {
 public:
  ScriptRun(ScriptRun&&) = default;
  ScriptRun& operator=(ScriptRun&&) = delete;
  ScriptRun(const ScriptRun&) = delete;
  // A run that was not finished (an error, the daemon's end) leaves its record:
  // the next pass runs the script again once nothing of this run is alive.
  ~ScriptRun() = default;

  // The locked descriptor to hand to the run; -1 when the file system has no
  // flock or "run_once" may not be written (the run then goes unguarded, see
  // lockFailure).
  int lockDescriptor() const { return lockFailure_ ? -1 : lockFile_.get(); }
  // Why the run holds no lock.
  const std::optional<std::string>& lockFailure() const { return lockFailure_; }

  // bash has ended: recorded, so that nothing the run left behind holds up a
  // later run of the script.
  void ended();
  // The run is over: removes the script at `scriptPath` if it is still the
  // file that ran (false when a newer script has taken the name, which then
  // stays), and then what was kept of the run. std::system_error "remove
  // <path>" when nothing is there (the script removed itself) or the folder
  // does not let it go.
  bool finish(const std::string& scriptPath);

 private:
  friend class ScriptRuns;
  ScriptRun(utils_base::FileDescriptor folder, std::string folderPath, utils_base::FileDescriptor lockFile,
            std::optional<std::string> lockFailure, const FileIdentity& ran)
      : folder_(std::move(folder)), folderPath_(std::move(folderPath)), lockFile_(std::move(lockFile)),
        lockFailure_(std::move(lockFailure)), ran_(ran) {}
  // A run of which nothing can be kept, for `why`.
  ScriptRun(const FileIdentity& ran, std::string why) : lockFailure_(std::move(why)), ran_(ran) {}

  utils_base::FileDescriptor folder_;
  std::string folderPath_;
  utils_base::FileDescriptor lockFile_;
  std::optional<std::string> lockFailure_;
  FileIdentity ran_;
};

class ScriptRuns {
 public:
  // The folder ".kiv_daemon.runs" of `runOnceDir` (a folder the caller
  // trusts). UntrustedFolderError when something other than a private folder
  // of the daemon's own stands there; it is then neither used nor touched.
  explicit ScriptRuns(const std::string& runOnceDir);
  ScriptRuns(ScriptRuns&&) = delete;
  // The folder goes when no run is kept in it.
  ~ScriptRuns();

  // Finishes what earlier runs left (see above). Runs that are still alive
  // keep everything; std::system_error when an entry can not be dealt with.
  void finishLeftovers();

  // Starts the run of the script `name` whose entry is `ran`: none while
  // processes of an earlier run of it are alive (it is then left as it is).
  // std::system_error when the run's folder or lock can not be made.
  std::optional<ScriptRun> start(const std::string& name, const FileIdentity& ran);

 private:
  // True when the run of `name` left here is over (and what it left is gone).
  bool finishLeftover(const std::string& name);
  // Opens the folder when it is there.
  void open();

  std::string runOnceDir_;
  std::string path_;
  utils_base::FileDescriptor folder_;
};

}  // namespace kiv_daemon
