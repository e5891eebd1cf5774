/*
 * Turns colours off, starts logging, lowers the logger and each handler to debug, and sends the
 * output into stream_ until the destructor points it back at std::cout.
 */
#include "main/support/tests/log_capture.hpp"

#include <cstdlib>
#include <iostream>

#include "utils_base/logger.hpp"

namespace kiv_daemon::testing {

LogCapture::LogCapture() {
  setenv("ANSI_COLORS_DISABLED", "1", 1);
  utils_base::initLogging();
  utils_base::logger->setLevel(utils_base::DEBUG);
  for (auto& handler : utils_base::logger->handlers) handler->level = utils_base::DEBUG;
  utils_base::redict_logger_output(stream_);
}

LogCapture::~LogCapture() { utils_base::redict_logger_output(std::cout); }

// An error record is recognized by the level text ERR between blanks in the captured output.
bool LogCapture::hasErrorRecord() const { return text().find(" ERR ") != std::string::npos; }

}  // namespace kiv_daemon::testing
