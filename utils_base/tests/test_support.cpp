/*
 * Runs a shell command inside `workdir` with stdout and stderr redirected to files in a scratch
 * folder, then returns the exit status and both texts read back from those files.
 */
#include "test_support.hpp"

#include <sys/wait.h>

#include "utils_base/text_utils.hpp"

namespace test_support {

ProgramOutput runProgram(const std::string& command, const std::string& workdir) {
  TempDir capture;
  std::string out = capture / "out", err = capture / "err";
  std::string line = "cd " + utils_base::shellQuote(workdir) + " && " + command + " >" + utils_base::shellQuote(out) +
                     " 2>" + utils_base::shellQuote(err);
  int raw = std::system(line.c_str());
  ProgramOutput result;
  // A command ended by a signal has no exit code, so its status is reported as -1.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

}  // namespace test_support
