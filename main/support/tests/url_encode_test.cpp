/*
 * Checks urlEncode on unreserved characters, reserved signs, a multi-byte sequence and the empty
 * string.
 */
#include "main/support/url_encode.hpp"

#include <gtest/gtest.h>

using kiv_daemon::urlEncode;

TEST(UrlEncode, OnlyUnreservedBytesStayAsTheyAre) {
  struct Case {
    const char* value;
    const char* encoded;
  } cases[] = {
      {"pkg-1.2_x~y", "pkg-1.2_x~y"},
      {"a b", "a%20b"},
      {"a&b=c+d#e", "a%26b%3Dc%2Bd%23e"},
      {"\xc3\xa9", "%C3%A9"},
      {"/?%", "%2F%3F%25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlEncode(c.value), c.encoded) << c.value;
}
