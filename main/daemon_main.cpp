#include "main/daemon_main.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "main/cookie_secret.hpp"
#include "main/deployer_settings.hpp"
#include "main/identity_qrcode.hpp"
#include "main/monitor_folders.hpp"
#include "main/monitor_lock.hpp"
#include "main/my_web_server.hpp"
#include "main/one_shot_runner.hpp"
#include "main/support/support_client.hpp"
#include "main/web_port.hpp"
#include "utils_base/environment.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/event_loop.hpp"
#include "utils_base/logger.hpp"

namespace kiv_daemon {

namespace asio = boost::asio;
using utils_base::logger;

namespace {

asio::io_context& ioContextOf(const asio::any_io_executor& executor) {
  const auto* target = executor.target<asio::io_context::executor_type>();
  if (target == nullptr) throw utils_base::AssertionError("main must run on an io_context");
  return target->context();
}

// The signals that a user or the system sends to stop the daemon. Each one
// takes the same way out: what runs is ended and cleaned up, then the process
// ends as that signal ends it (SIGINT: "ctrl+c" and status 0).
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Holds the ending signals back from now on: a second one, sent while the
// first one's clean-up runs, must not cut that clean-up short.
void holdEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : kEndingSignals) sigaddset(&ending, signal);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

// Ends the process by `signal`, as if no handler had been set for it.
[[noreturn]] void endBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

asio::awaitable<void> main(DaemonState& state, DaemonResources& resources) {
  const auto executor = co_await asio::this_coro::executor;
  logger.debug("run start, pwd=" + std::filesystem::current_path().string());

  const DaemonFolders& folders = state.folders;
  createMonitorFolders(folders.MONITOR_DIR);
  // Held while `main` lives: a second daemon on this folder ends here. A
  // folder that is not trusted yet is locked by the first pass that trusts it.
  MonitorFolderLock monitorFolderLock(folders.MONITOR_DIR);
  if (const auto inUse = monitorFolderLock.claim()) {
    throw MonitorFolderInUseError(*inUse + ": not starting a second one");
  }
  state.identity = setUpHostIdentity(folders.APP_PATH);

  // The one HTTP client session of the process and the request counter
  // (SupportClient::requestId, starting at 0), after the identity and before
  // the web interface, whose handlers are handed both.
  DeployerSettings deployer = loadDeployerSettings();
  const std::string settingsSource = describeSettingsSource(deployer);
  state.settings = withDefaults(std::move(deployer));
  const DaemonSettings& settings = state.settings;
  // What a deployer needs to know first: which file was read, and where logins go.
  logger.info(settingsSource + "; support server " + settings.TECH_SUPPORT_SERVER);
  if (settings.support_ca_file) {
    // Said now, not at the first login that would fail on it.
    if (const auto problem = caFileProblem(*settings.support_ca_file)) {
      logger.error("support_ca_file " + *settings.support_ca_file + " can not be used: " + *problem +
                   "; logins will fail");
    }
  }
  HttpSession& session =
      resources.session.emplace(ioContextOf(executor), HttpSessionOptions{.caFile = settings.support_ca_file});
  SupportClient support(session, settings.TECH_SUPPORT_SERVER);

  MyWebServer server(state, support);
  const int port = webPortFromEnvironment(utils_base::environmentValue("__WEB_PORT"));
  std::string cookieSecret =
      co_await loadCookieSecret(settings.cookie_secret_file, folders.APP_PATH + "/.cookie_secret");
  try {
    server.run({.port = port,
                .blocking = false,
                .rootpath = folders.APP_PATH,
                .io_context = &ioContextOf(executor),
                .cookie_secret = std::move(cookieSecret)});
  } catch (const boost::system::system_error& error) {
    // Only opening the listening socket raises Boost's own errors here.
    throw utils_base::RuntimeError("can not listen on port " + std::to_string(port) + ": " + error.code().message());
  }

  asio::steady_timer pause(executor);
  for (std::uint64_t loop_count = 0;; ++loop_count) {
    try {
      if (const auto inUse = monitorFolderLock.claim()) {
        state.oneShotReports.folderRefused("refusing to run scripts from " + folders.MONITOR_DIR + "/run_once: " +
                                           *inUse);
      } else {
        co_await loopCheck(loop_count, state);
      }
    } catch (const std::exception& error) {
      logger.exception(error.what());
    }
    pause.expires_after(std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

int runMainOnEventLoop(DaemonFolders folders) {
  // Declared before the io_context: the coroutine frames that wait in its
  // command queue or hold its turn are destroyed with the io_context, and
  // must find the state still there.
  DaemonState state{.folders = std::move(folders)};
  int endingSignal = 0;
  std::exception_ptr failure;
  {
    asio::io_context ioContext;
    // Declared after the io_context, so the session goes first.
    DaemonResources resources;
    asio::signal_set endings(ioContext);
    for (int signal : kEndingSignals) endings.add(signal);
    endings.async_wait([&](const boost::system::error_code& error, int signal) {
      if (error) return;
      holdEndingSignals();
      endingSignal = signal;
      ioContext.stop();
    });
    asio::co_spawn(ioContext, main(state, resources), [&](std::exception_ptr error) {
      failure = error;
      ioContext.stop();
    });
    utils_base::runEventLoop(ioContext);
    // Leaving this block destroys every suspended coroutine: a running
    // command's whole process group is killed and reaped, an install's
    // temporary folder removed (their owners' destructors).
  }

  if (endingSignal == SIGINT) {
    logger.info("ctrl+c");
    return 0;
  }
  if (endingSignal != 0) endBySignal(endingSignal);
  if (failure) std::rethrow_exception(failure);
  throw utils_base::AssertionError("main ended without an error");
}

}  // namespace kiv_daemon
