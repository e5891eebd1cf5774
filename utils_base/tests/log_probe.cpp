// A tiny program for tests that need a fresh process: it configures the
// process-wide logger from the environment as the daemon does, then logs one
// record per argument of the form LEVEL:message.
#include <iostream>
#include <string>

#include "utils_base/errors.hpp"
#include "utils_base/logger.hpp"

int main(int argc, char** argv) {
  try {
    utils_base::initLogging();
  } catch (...) {
    std::cerr << utils_base::describeCurrentException() << std::endl;
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t colon = arg.find(':');
    std::string level = arg.substr(0, colon);
    std::string message = arg.substr(colon + 1);
    if (level == "child") {
      // A record of a logger below the root, to see it pass on to the root's handlers.
      utils_base::getLoggerByName("web.access").info(message);
    } else {
      utils_base::logger.log(utils_base::convertLevelFromStr(level), message);
    }
  }
  return 0;
}
