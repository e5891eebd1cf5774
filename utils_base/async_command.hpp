#pragma once
// runCommand for code on the event loop: the child's end is awaited through a
// pidfd, so the loop keeps turning while the command runs. Same logging, same
// errors as runCommand. The command runs in a process group of its own:
// destroying the waiting coroutine (cancellation, the loop's end) kills that
// whole group and reaps the child, so nothing it started is left behind.
#include <boost/asio/awaitable.hpp>

#include "utils_base/sys_command.hpp"

namespace utils_base {

boost::asio::awaitable<CommandResult> asyncRunCommand(std::string cmdline, RunCommandOptions options = {});

}  // namespace utils_base
