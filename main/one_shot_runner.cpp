#include "main/one_shot_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "main/monitor_folders.hpp"
#include "main/script_file.hpp"
#include "main/script_runs.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/file_system.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::FileDescriptor;
using utils_base::logger;

namespace {

// The scripts' output goes into this folder with the daemon's rights, so
// it is held to the rule of "run_once". A missing folder is left to each
// script's log check, which keeps its script for a later pass.
void requireTrustedLogFolder(const std::string& logDir) {
  struct stat status {};
  if (::stat(logDir.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    utils_base::throwSystemError("stat " + logDir);
  }
  if (const auto reason = untrustedFolderReason(status)) {
    throw UntrustedFolderError("refusing to run scripts with their output in " + logDir + ": " + *reason);
  }
}

// The shell would open the log itself, but when it cannot it never starts
// bash and the script would be deleted without having run. Opening it here
// first turns that case into an error that leaves the script in place. The
// open must not wait (a FIFO without a reader would hold the whole loop), and
// only a regular file is a log: a FIFO or device there is refused.
void requireWritableLog(const std::string& logPath) {
  FileDescriptor log;
  try {
    log = utils_base::openFile(logPath, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
  } catch (const std::system_error& error) {
    // ENXIO: a FIFO that nobody reads.
    if (error.code().value() == ENXIO) throw utils_base::RuntimeError("open " + logPath + ": not a regular file");
    throw;
  }
  struct stat status {};
  if (::fstat(log.get(), &status) != 0) utils_base::throwSystemError("stat " + logPath);
  if (!S_ISREG(status.st_mode)) throw utils_base::RuntimeError("open " + logPath + ": not a regular file");
}

// Where every process of a run finds the run's lock: far above the
// descriptors scripts use themselves (3 to 9, "exec 200>lock") and above 255,
// which bash keeps for the script it reads; below the open-files limit that
// the run inherits.
int runLockNumber() {
  constexpr rlim_t kPreferred = 1000;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > kPreferred) return kPreferred;
  return static_cast<int>(std::max<rlim_t>(limit.rlim_cur, 5) - 1);
}

}  // namespace

std::optional<std::vector<std::string>> listOneShotScripts(const std::string& monitorDir) {
  const std::string runOnceDir = monitorDir + "/run_once";
  FileDescriptor fd = openTrustedRunOnce(monitorDir);
  if (!fd) return std::nullopt;
  auto dir = utils_base::DirectoryReader::adopt(std::move(fd), runOnceDir);
  std::vector<std::string> names;
  while (std::optional<std::string> name = dir.nextName()) {
    if (!name->starts_with('.') && name->ends_with(".sh")) names.push_back(std::move(*name));
  }
  return names;
}

boost::asio::awaitable<void> runOneShotScripts(std::string monitorDir, CommandQueue& commands,
                                               OneShotReports& reports) {
  const std::string runOnceDir = monitorDir + "/run_once";
  std::optional<std::vector<std::string>> names;
  std::optional<ScriptRuns> runs;
  try {
    names = listOneShotScripts(monitorDir);
    if (names) {
      requireTrustedLogFolder(monitorDir + "/log");
      runs.emplace(runOnceDir);
    }
  } catch (const UntrustedFolderError& refused) {
    reports.folderRefused(refused.what());
    co_return;
  }
  if (!names) co_return;
  reports.folderUsable(runOnceDir);
  reports.keepOnly(*names);
  try {
    runs->finishLeftovers();
  } catch (const std::exception& error) {
    logger.exception(utils_base::escapeControlChars(error.what()));
  }
  for (const auto& name : *names) {
    const std::string scriptPath = runOnceDir + "/" + name;
    const std::string logPath = monitorDir + "/log/" + name + ".log";
    try {
      CommandQueue::Turn turn = co_await commands.nextTurn();
      // Looked at once its turn has come, so what runs is what is there now.
      // bash opens the name itself, so that "$0" is the script's own path: a
      // newer script moved onto the name in the moment between this look and
      // bash's open would run in its place (and once more in a later pass).
      const std::optional<ExaminedScript> found = examineScript(scriptPath);
      if (!found) continue;
      if (found->refusal) {
        reports.scriptSkipped(name, scriptPath, found->entry, *found->refusal);
        continue;
      }
      requireWritableLog(logPath);
      std::optional<ScriptRun> run = runs->start(name, found->entry);
      if (!run) {
        reports.scriptWaits(name, scriptPath);
        continue;
      }
      utils_base::RunCommandOptions options{.exit_on_error = false};
      if (run->lockFailure()) {
        reports.runsUnguarded(*run->lockFailure());
      } else {
        options.pass_fd = utils_base::PassedDescriptor{.fd = run->lockDescriptor(), .number = runLockNumber()};
      }
      logger.info("run file " + utils_base::escapeControlChars(scriptPath));
      // bash reads the script, so it needs no execute bit and no "#!" line;
      // each path is one quoted word, so no character of a name is shell syntax.
      co_await turn.run("bash " + utils_base::shellQuote(scriptPath) + " >> " + utils_base::shellQuote(logPath),
                        options);
      run->ended();
      if (!run->finish(scriptPath)) {
        logger.info("kept " + utils_base::escapeControlChars(scriptPath) +
                    ": a newer script took its name while it ran, and runs in a later pass");
      }
    } catch (const std::exception& error) {
      logger.exception(utils_base::escapeControlChars(error.what()));
    }
  }
}

boost::asio::awaitable<void> loopCheck(std::uint64_t /*loopCount*/, DaemonState& state) {
  co_await runOneShotScripts(state.folders.MONITOR_DIR, state.commands, state.oneShotReports);
}

}  // namespace kiv_daemon
