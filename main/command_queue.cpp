#include "main/command_queue.hpp"

#include "utils_base/async_command.hpp"

namespace kiv_daemon {

boost::asio::awaitable<CommandQueue::Turn> CommandQueue::nextTurn() {
  co_return Turn(co_await turns_.lock());
}

boost::asio::awaitable<utils_base::CommandResult> CommandQueue::Turn::run(std::string cmdline,
                                                                           utils_base::RunCommandOptions options) {
  // A script that reads its standard input must find it empty, not wait on
  // the terminal the daemon was started from.
  options.stdin_devnull = true;
  co_return co_await utils_base::asyncRunCommand(std::move(cmdline), std::move(options));
}

}  // namespace kiv_daemon
