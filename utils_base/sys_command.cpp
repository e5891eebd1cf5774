#include "utils_base/sys_command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "utils_base/errors.hpp"
#include "utils_base/file_utils.hpp"
#include "utils_base/logger.hpp"

extern char** environ;

namespace utils_base {
namespace {

// posix_spawn attributes and file actions as RAII pieces.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    // The daemon ignores SIGPIPE and SIGXFSZ and may block signals; a child
    // must start with the default dispositions and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions(bool stdinDevNull, const std::optional<PassedDescriptor>& passed) {
    posix_spawn_file_actions_init(&actions);
    if (stdinDevNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Listening sockets and other descriptors of the daemon stay its own:
    // a service started by a script must not keep the daemon's port. The
    // actions run in order: a passed descriptor waits at 3 (a dup2 onto
    // itself clears close-on-exec too) while everything above is closed.
    if (passed) {
      check(posix_spawn_file_actions_adddup2(&actions, passed->fd, 3));
      check(posix_spawn_file_actions_addclosefrom_np(&actions, 4));
      check(posix_spawn_file_actions_adddup2(&actions, 3, passed->number));
      check(posix_spawn_file_actions_addclose(&actions, 3));
    } else {
      posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  // A number beyond the open-files limit is refused here, not in the child.
  void check(int rc) {
    if (rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throwSystemError("pass a descriptor to a command", rc);
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

std::vector<std::string> splitWords(const std::string& cmdline) {
  std::vector<std::string> words;
  std::istringstream in(cmdline);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

namespace detail {

int spawnCommand(const std::string& cmdline, const RunCommandOptions& options, bool ownProcessGroup) {
  if (options.log_cmd.has_value()) {
    std::string message = "[CMD]: " + cmdline;
    if (*options.log_cmd) {
      logger.info(message);
    } else {
      logger.debug(message);
    }
  }
  std::vector<std::string> words = options.shell ? std::vector<std::string>{"/bin/sh", "-c", cmdline}
                                                 : splitWords(cmdline);
  if (words.empty()) throw ValueError("run command: empty command line");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The child writes to the same descriptors: what we buffered goes first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);

  SpawnAttributes attributes;
  if (ownProcessGroup) {
    short flags = 0;
    posix_spawnattr_getflags(&attributes.attr, &flags);
    posix_spawnattr_setflags(&attributes.attr, flags | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes.attr, 0);
  }
  SpawnFileActions fileActions(options.stdin_devnull, options.pass_fd);
  pid_t pid = 0;
  int rc = options.shell ? posix_spawn(&pid, argv[0], &fileActions.actions, &attributes.attr, argv.data(), environ)
                         : posix_spawnp(&pid, argv[0], &fileActions.actions, &attributes.attr, argv.data(), environ);
  if (rc != 0) throwSystemError("run command: " + cmdline, rc);
  return pid;
}

CommandResult finishCommand(const std::string& cmdline, int waitStatus, const RunCommandOptions& options) {
  CommandResult result{cmdline, 0};
  if (WIFEXITED(waitStatus)) {
    result.returncode = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    result.returncode = -WTERMSIG(waitStatus);
  } else {
    result.returncode = -1;
  }
  if (result.returncode != 0 && options.exit_on_error) {
    throw RuntimeError("run command: " + cmdline + " failed: " + options.error_message.value_or(""));
  }
  return result;
}

}  // namespace detail

CommandResult runCommand(const std::string& cmdline, const RunCommandOptions& options) {
  pid_t pid = detail::spawnCommand(cmdline, options);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throwSystemError("wait for command: " + cmdline);
  }
  return detail::finishCommand(cmdline, status, options);
}

void touchPIDFile(const std::string& FILENAME) {
  std::string path = ensure_dir_exists(FILENAME);
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  if (!out) throwSystemError("can not open " + path);
  out << getpid();
  out.close();
  if (!out) throwSystemError("can not write " + path);
}

}  // namespace utils_base
