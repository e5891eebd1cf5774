#pragma once
// The one queue through which every command of the daemon runs: install
// scripts, restart control scripts and one-shot scripts. Commands are taken
// first come, first served, and never two at once, as when the event loop
// itself ran them; but waiting for a turn, like the command's run, is a
// coroutine wait, so pages that run no command are answered meanwhile.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "main/async_mutex.hpp"
#include "utils_base/sys_command.hpp"

namespace kiv_daemon {

class CommandQueue {
 public:
  // The right to run commands until it goes. Steps that belong with the
  // command (its log line, deleting a one-shot script after its run) happen
  // while it is held, so they keep their order around the command.
  class Turn {
   public:
    // Runs `cmdline` through the shell in a process group of its own, with
    // standard input from /dev/null, and waits for its end on the loop
    // (utils_base::asyncRunCommand).
    boost::asio::awaitable<utils_base::CommandResult> run(std::string cmdline, utils_base::RunCommandOptions options);

   private:
    friend class CommandQueue;
    explicit Turn(AsyncMutex::Guard guard) : guard_(std::move(guard)) {}
    AsyncMutex::Guard guard_;
  };

  // Waits until every command queued before has ended.
  boost::asio::awaitable<Turn> nextTurn();

  // True while a turn is held.
  bool busy() const { return turns_.locked(); }

 private:
  AsyncMutex turns_;
};

}  // namespace kiv_daemon
