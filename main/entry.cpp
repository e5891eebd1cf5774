// The daemon's entry point: start-up in a fixed order, then the event loop.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "main/command_line.hpp"
#include "main/daemon_main.hpp"
#include "main/daemon_state.hpp"
#include "main/open_files_limit.hpp"
#include "main/program_directory.hpp"
#include "main/standard_descriptors.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/logger.hpp"
#include "utils_config/config.hpp"

int main(int argc, char** argv) {
  // A write to a closed connection or past the file-size limit must fail as
  // that write's error, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    // First, before any file or socket is opened: a closed 0, 1 or 2 would
    // be reused by the next one.
    kiv_daemon::openClosedStandardDescriptors();
    utils_base::initLogging();
    // May set __CONFIG_DIR, which every command run later inherits.
    utils_config::initConfigPackage();
    kiv_daemon::DaemonFolders folders = kiv_daemon::foldersFromEnvironment();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto status = kiv_daemon::checkCommandLine(args, std::cout, std::cerr)) return *status;

    folders.APP_PATH = kiv_daemon::programDirectory(argc > 0 ? argv[0] : "");
    kiv_daemon::changeWorkingDirectory(folders.APP_PATH);
    kiv_daemon::raiseOpenFilesLimit();
    return kiv_daemon::runMainOnEventLoop(std::move(folders));
  } catch (...) {
    std::cerr << utils_base::describeCurrentException() << std::endl;
    return 1;
  }
}
