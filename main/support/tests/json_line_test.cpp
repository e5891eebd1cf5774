/*
 * Checks buildRequestBody and dumpJsonLine: request bodies come out on one line with requestId,
 * then timestamp, then the fields in their given order, and strings are escaped to ASCII unless
 * asked otherwise.
 */
#include "main/support/json_line.hpp"

#include <gtest/gtest.h>

#include "main/support/support_client.hpp"
#include "utils_base/errors.hpp"

namespace kiv_daemon {
namespace {

TEST(RequestBody, MembersInOrderOnOneLine) {
  EXPECT_EQ(buildRequestBody(0, 1700000000123, {{"username", "tech"}, {"password", "pw"}}),
            R"({"requestId": 0, "timestamp": 1700000000123, "username": "tech", "password": "pw"})");
  EXPECT_EQ(buildRequestBody(7, -5, {}), R"({"requestId": 7, "timestamp": -5})");
}

// A field named requestId or timestamp takes the computed member's value at that member's place
// instead of being added at the end.
TEST(RequestBody, FieldNamedLikeAComputedMemberReplacesItInPlace) {
  EXPECT_EQ(buildRequestBody(3, 99, {{"user", "a"}, {"timestamp", "t"}}),
            R"({"requestId": 3, "timestamp": "t", "user": "a"})");
  EXPECT_EQ(buildRequestBody(3, 99, {{"requestId", "r"}, {"user", "a"}}),
            R"({"requestId": "r", "timestamp": 99, "user": "a"})");
}

// Non-ASCII text becomes lower-case u escapes, characters beyond U+FFFF a surrogate pair, and
// control characters, DEL and NUL are escaped as well.
TEST(RequestBody, TextsAreAsciiWithLowerCaseEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"latin letter", "J\xc3\xbcrgen", R"("J\u00fcrgen")"},
      {"CJK", "\xe4\xb8\xad", R"("\u4e2d")"},
      {"beyond U+FFFF as surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other control characters and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumpJsonLine(nlohmann::ordered_json(c.text)), c.expected);
  }
}

TEST(JsonLine, LogFormKeepsUtf8AndWritesEveryKind) {
  const auto value = nlohmann::ordered_json::parse(R"({"b": [1, true, null, 2.5, -3], "a": {"k": "\u00fc"}})");
  // With false, UTF-8 is written as it is; the separators are a comma and a colon each followed by
  // a blank, and ordered_json keeps the member order b before a.
  EXPECT_EQ(dumpJsonLine(value, false), "{\"b\": [1, true, null, 2.5, -3], \"a\": {\"k\": \"\xc3\xbc\"}}");
  EXPECT_EQ(dumpJsonLine(nlohmann::json::array()), "[]");
}

TEST(JsonLine, TextThatIsNotUtf8IsRefused) {
  // A stray byte and a cut-off sequence are both invalid UTF-8 and throw utils_base::ValueError.
  EXPECT_THROW(dumpJsonLine(nlohmann::ordered_json(std::string("\xff"))), utils_base::ValueError);
  EXPECT_THROW(dumpJsonLine(nlohmann::ordered_json(std::string("\xc3"))), utils_base::ValueError);
}

}  // namespace
}  // namespace kiv_daemon
