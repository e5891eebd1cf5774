#pragma once
// The daemon's main routine and the event loop it runs on.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "main/daemon_state.hpp"
#include "main/support/support_session.hpp"

namespace kiv_daemon {

// What `main` makes that must outlive its coroutine frame: the HTTP client
// session goes before the io_context it runs on, so its owner is the code
// that owns the io_context.
struct DaemonResources {
  std::optional<HttpSession> session;
};

// Prepares the monitor folders, the host identity and its QR code (kept in
// `state`), the deployer's settings (likewise) and the web interface, then
// runs a pass of one-shot scripts once a second, forever. Must run on an
// io_context executor. It ends only by an error from the steps before the
// pass loop (a folder or image that cannot be made, a bad settings file or
// __WEB_PORT, a port that cannot be listened on). Every command it runs, from
// a page or a pass, waits its turn in the state's command queue.
boost::asio::awaitable<void> main(DaemonState& state, DaemonResources& resources);

// Runs `main` with a state made from `folders` on a new io_context on this
// thread until SIGINT (logs "ctrl+c", returns 0), SIGHUP, SIGQUIT or SIGTERM
// (ends the process by that signal, logging nothing) or until `main` fails
// (rethrows its error). On each of these signals the running command's
// process group is killed and the install's temporary folder removed before
// the process ends: nothing it started outlives it.
int runMainOnEventLoop(DaemonFolders folders);

}  // namespace kiv_daemon
