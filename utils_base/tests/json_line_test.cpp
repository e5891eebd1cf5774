#include "utils_base/json_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils_base/errors.hpp"

using namespace utils_base;

TEST(JsonLine, AsciiFormEscapesWithLowerCaseHex) {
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
    // Only the string case is covered here: quote, backslash and the five short escapes keep their
    // short form, and every other control byte is written with four hex digits.
    EXPECT_EQ(dumpJsonLine(nlohmann::ordered_json(c.text)), c.expected);
  }
}

TEST(JsonLine, LogFormKeepsUtf8AndWritesEveryKind) {
  const auto value = nlohmann::ordered_json::parse(R"({"b": [1, true, null, 2.5, -3], "a": {"k": "\u00fc"}})");
  EXPECT_EQ(dumpJsonLine(value, false), "{\"b\": [1, true, null, 2.5, -3], \"a\": {\"k\": \"\xc3\xbc\"}}");
  EXPECT_EQ(dumpJsonLine(nlohmann::json::array()), "[]");
}

TEST(JsonLine, TextThatIsNotUtf8IsRefused) {
  EXPECT_THROW(dumpJsonLine(nlohmann::ordered_json(std::string("\xff"))), ValueError);
  // A lead byte with no continuation byte after it is refused just like a byte that can never
  // start a character.
  EXPECT_THROW(dumpJsonLine(nlohmann::ordered_json(std::string("\xc3"))), ValueError);
}


TEST(JsonLine, DelStaysInTheUtf8FormAndFloatsTakeTheirShortestForm) {
  // In the UTF-8 form DEL goes out raw, while other control characters are still escaped.
  EXPECT_EQ(dumpJsonLine(nlohmann::ordered_json(std::string("a\x7f\x01")), false), "\"a\x7f\\u0001\"");
  // Floats are written in their shortest form but keep ".0" on whole values, and NaN and infinity
  // are written as bare words.
  EXPECT_EQ(dumpJsonLine(nlohmann::ordered_json::array({2.0, 1e16, 1e-05, std::nan(""),
                                                        std::numeric_limits<double>::infinity()})),
            "[2.0, 1e+16, 1e-05, NaN, Infinity]");
  EXPECT_THROW(dumpJsonLine(nlohmann::ordered_json::binary({1})), ValueError);
}
