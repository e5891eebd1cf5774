#pragma once
// Runs external commands: the command line is logged, handed to "/bin/sh -c",
// waited for (no time-out) and its exit status tested.
//
// The child inherits the working directory, environment and standard streams
// (standard input unless `stdin_devnull`); its output is not captured. It gets default signal dispositions and an empty
// signal mask, and no descriptor above 2 (the daemon's sockets stay its own)
// but the one `pass_fd` hands over.
#include <optional>
#include <string>
#include <vector>

namespace utils_base {

// A descriptor of the caller that the command gets as descriptor `number`
// (above 3), without close-on-exec.
struct PassedDescriptor {
  int fd = -1;
  int number = -1;
};

struct RunCommandOptions {
  bool exit_on_error = true;          // a non-zero status raises RuntimeError
  bool shell = true;                  // false: argv split at blanks, run without a shell
  std::optional<std::string> error_message;  // appended to the error text
  std::optional<bool> log_cmd = false;       // true: info, false: debug, nullopt: not logged
  bool stdin_devnull = false;                // true: standard input is /dev/null, not the caller's
  std::optional<PassedDescriptor> pass_fd;   // the one descriptor above 2 the command inherits
};

struct CommandResult {
  std::string cmdline;
  // The exit status; minus the signal number when a signal ended the command.
  int returncode = 0;
};

// Blocks the calling thread until the command has ended.
// Throws RuntimeError "run command: <cmdline> failed: <error_message>" for a
// non-zero status when exit_on_error; std::system_error when it cannot start.
CommandResult runCommand(const std::string& cmdline, const RunCommandOptions& options = {});

// Writes the decimal identifier of this process, without a line end, to
// FILENAME ("~" expanded, parent folder made).
void touchPIDFile(const std::string& FILENAME);

namespace detail {
// Starts the command as runCommand does (logging included) and returns its
// pid; with `ownProcessGroup` the child leads a new process group, so that
// the whole tree it starts can be signalled at once.
int spawnCommand(const std::string& cmdline, const RunCommandOptions& options, bool ownProcessGroup = false);
// The result for a finished child's wait status, raising as runCommand does.
CommandResult finishCommand(const std::string& cmdline, int waitStatus, const RunCommandOptions& options);
}  // namespace detail

}  // namespace utils_base
