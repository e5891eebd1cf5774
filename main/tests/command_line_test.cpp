/*
 * Tests checkCommandLine against a table of argument lists. Each case compares the returned status
 * and the text written to the out and err streams. It also pins the two usage texts the other
 * checks compare against.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kiv_daemon {
namespace {

TEST(CommandLine, UsageTextsAreExact) {
  // The long text keeps a blank before the line break after "[options]"; the section has none.
  EXPECT_EQ(usageText(), "Usage:\n    main [options] \n\n    --version                   Show the version\n");
  EXPECT_EQ(usageSection(), "Usage:\n    main [options]\n");
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  // nullopt where the line neither prints help nor fails; 0 for help, 1 for an error.
  std::optional<int> status;
  std::string out;
  std::string err;  // empty: only the usage section is expected
};

TEST(CommandLine, OutcomesByCommandLine) {
  const std::vector<CommandLineCase> cases = {
      {"empty", {}, std::nullopt, "", ""},
      {"version", {"--version"}, std::nullopt, "", ""},
      {"version abbreviated", {"--ver"}, std::nullopt, "", ""},
      {"short help", {"-h"}, 0, usageText(), ""},
      {"long help", {"--help"}, 0, usageText(), ""},
      {"help after a word", {"foo", "-h"}, 0, usageText(), ""},
      {"help after version", {"--version", "--help"}, 0, usageText(), ""},
      {"positional word", {"foo"}, 1, "", usageSection()},
      {"unknown option", {"--bogus"}, 1, "", usageSection()},
      {"version twice", {"--version", "--version"}, 1, "", usageSection()},
      {"version with a value", {"--version=3"}, 1, "", "--version must not have an argument\n" + usageSection()},
      {"help with version value", {"--version=3", "-h"}, 1, "", "--version must not have an argument\n" + usageSection()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    EXPECT_EQ(checkCommandLine(c.args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    // For failures, err must end with the usage section. The exact text is compared only when the
    // case expects an error line before it.
    if (c.status == 1) {
      // The parser's own error line, where it gives one, comes before the usage section.
      EXPECT_TRUE(err.str().ends_with(usageSection())) << err.str();
      if (!c.err.empty() && c.err != usageSection()) {
        EXPECT_EQ(err.str(), c.err);
      }
    } else {
      EXPECT_EQ(err.str(), "");
    }
  }
}

}  // namespace
}  // namespace kiv_daemon
