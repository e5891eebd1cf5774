/*
 * Pins webPortFromEnvironment's accepted forms. Unset gives 8010; a sign, white space around the
 * number and leading zeros are accepted. Empty text, inner spaces, fractions, hex, a doubled sign,
 * any negative other than -0, values over 65535 and numbers beyond 64 bits throw ValueError.
 */
#include "main/web_port.hpp"

#include <gtest/gtest.h>

#include "utils_base/errors.hpp"

namespace kiv_daemon {
namespace {

TEST(WebPort, WholeNumbersWithSurroundingWhiteSpace) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 8010}, {"8080", 8080}, {" 9000\n", 9000}, {"\t+81 ", 81},
      {"0", 0},             {"-0", 0},      {"65535", 65535},  {"007", 7},
  };
  for (const auto& [value, port] : cases) {
    // Labels a failure with its input, "<unset>" standing for nullopt.
    SCOPED_TRACE(value.value_or("<unset>"));
    EXPECT_EQ(webPortFromEnvironment(value), port);
  }
}

TEST(WebPort, AnythingElseIsAValueError) {
  for (const std::string value : {"", "  ", "abc", "80a", "8 0", "80.0", "0x50", "+", "--80", "-1", "65536",
                                  "99999999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_THROW(webPortFromEnvironment(value), utils_base::ValueError);
  }
}

}  // namespace
}  // namespace kiv_daemon
