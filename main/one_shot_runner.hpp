#pragma once
// One-shot scripts: every "*.sh" entry in the monitor directory's "run_once"
// folder is run once with bash, its standard output appended to
// "log/<name>.log", and then deleted.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/command_queue.hpp"
#include "main/daemon_state.hpp"
#include "main/monitor_folders.hpp"
#include "main/one_shot_reports.hpp"
#include "utils_base/errors.hpp"

namespace kiv_daemon {

// Names in `monitorDir` + "/run_once" that end in ".sh" and do not begin with
// ".", in the order the directory yields them; none when the folder is
// missing. The directory name is taken literally (no pattern characters).
// Throws UntrustedFolderError for an untrusted folder and std::system_error
// when the folder cannot be read.
std::optional<std::vector<std::string>> listOneShotScripts(const std::string& monitorDir);

// One pass over `monitorDir`: each script waits for its turn in `commands`
// and runs by its own path to its end while the event loop keeps serving; it
// is deleted afterwards only if its name still holds the file that ran. A
// script never runs while processes of an earlier run of it are alive, also
// after the daemon was killed (ScriptRuns); it waits for a later pass while
// the other scripts run. An entry that is no regular file (nor a link
// to one) is skipped and stays. A script whose run or deletion fails, or whose
// log is not a regular file, is logged with its trace and left for the next
// pass; while the "run_once" or "log" folder is untrusted nothing runs.
// Lasting problems are logged once through `reports`, which the caller keeps
// from pass to pass. Listing errors propagate.
boost::asio::awaitable<void> runOneShotScripts(std::string monitorDir, CommandQueue& commands,
                                               OneShotReports& reports);

// The pass that the main loop awaits once a second, on the state's
// MONITOR_DIR with its command queue and reports. The pass number is accepted
// and not used.
boost::asio::awaitable<void> loopCheck(std::uint64_t loopCount, DaemonState& state);

}  // namespace kiv_daemon
