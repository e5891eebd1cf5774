#pragma once
// The shared test fixtures under the names the daemon's unit tests use.
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace kiv_daemon::testing {

using test_support::LogCapture;
using test_support::readFile;
using test_support::TempDir;
using test_support::WorkingDirectory;
using test_support::writeFile;

}  // namespace kiv_daemon::testing
