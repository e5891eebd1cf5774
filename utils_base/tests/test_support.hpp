#pragma once
// Running a program with its output read back, beside the fixtures all the
// folders' tests share.
#include <string>

#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

namespace test_support {

struct ProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell with stdout and stderr read back.
ProgramOutput runProgram(const std::string& command, const std::string& workdir);

}  // namespace test_support
