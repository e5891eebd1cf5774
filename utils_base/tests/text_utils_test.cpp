/*
 * Tests for the text helpers, mostly table-driven: each table lists inputs with their expected
 * text, and a loop checks every row and names the failing input in the message. The shell-quoting
 * test runs real commands through runCommand so that the shell itself judges the quoting.
 */
#include "utils_base/text_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils_base/sys_command.hpp"

using namespace utils_base;

// The rows cover both layouts at their edges: 1e15 still prints in full with a trailing ".0" while
// 1e16 switches to exponent form, and 0.0001 stays plain while 1e-05 switches.
TEST(FloatRepr, ShortestRoundTripInBothLayouts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},       {2.5, "2.5"},        {3.0, "3.0"},          {0.1, "0.1"},
      {-0.0, "-0.0"},     {0.0001, "0.0001"},  {1e-05, "1e-05"},      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},            {1e16, "1e+16"},       {1.25e+100, "1.25e+100"},
      {123456.789, "123456.789"},              {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "nan"},  {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatRepr(c.value), c.text);
}

TEST(ShellQuote, TheShellReceivesExactlyOneWord) {
  for (std::string text : {"plain", "with space", "it's", "a;b", "$(id)", "`id`", "\"q\"", "", "x'y'z"}) {
    // The command passes only when the shell saw exactly one argument and that argument equals the
    // original text, which is quoted a second time for the comparison.
    std::string cmd = "test \"$#\" = 1 && test \"$1\" = " + shellQuote(text) + " #";
    // "set --" replaces the positional parameters with the words the quoted text splits into, so
    // $# counts those words.
    std::string line = "set -- " + shellQuote(text) + "; " + cmd;
    EXPECT_EQ(runCommand(line, {.exit_on_error = false, .log_cmd = std::nullopt}).returncode, 0) << text;
  }
}

TEST(IsValidUtf8, AcceptsUtf8AndRejectsTheRest) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  // Each malformed input is checked on its own, and the bytes are streamed into the failure
  // message.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

TEST(NormalizeLineEnds, CarriageReturnsBecomeLineFeeds) {
  // A "\r\n" pair counts as one line end, while a lone "\r" gives its own, so "\n\r\r\n" yields
  // three line feeds.
  EXPECT_EQ(normalizeLineEnds("a\r\nb\rc\n\r\r\n"), "a\nb\nc\n\n\n");
  EXPECT_EQ(normalizeLineEnds(""), "");
}

TEST(Dirname, FolderPartAsPythonGivesIt) {
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {{"a/b/c.txt", "a/b"}, {"/c.txt", "/"}, {"c.txt", ""}, {"a/b/", "a/b"},
               {"a//b", "a"},        {"//c", "//"},    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(dirname(c.path), c.folder) << c.path;
}

TEST(EscapeControlChars, LineBreaksAndTerminalCodesCannotReachTheLog) {
  struct Case {
    std::string text;
    const char* escaped;
  } cases[] = {{"plain text", "plain text"},
               {"a\nINFO fake record", "a\\nINFO fake record"},
               {"cr\r\ttab", "cr\\r\\ttab"},
               {std::string("nul\0x", 5), "nul\\x00x"},
               {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
               {"back\\slash \xc3\xa9", "back\\slash \xc3\xa9"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(escapeControlChars(c.text), c.escaped) << c.escaped;
}

TEST(LogValue, LongValuesShowTheirStartAndTheirLength) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string shown;
  };
  const std::string kib(1024, 'a');
  // In the 2-byte row, five bytes with a bound of 4 cut inside the second character, so the cut
  // moves back to byte 3 and only the first character is kept whole.
  const Case cases[] = {
      {"short", "abc", 1024, "abc"},
      {"exactly the bound", kib, 1024, kib},
      {"one byte over", kib + "b", 1024, kib + "... (1025 bytes)"},
      {"a megabyte", std::string(1 << 20, 'x'), 1024, std::string(1024, 'x') + "... (1048576 bytes)"},
      // A character is shown whole or not at all.
      {"cut inside a 2-byte character", "a\xc3\xa9\xc3\xa9", 4, "a\xc3\xa9... (5 bytes)"},
      {"cut inside a 4-byte character", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80... (8 bytes)"},
      {"cut before a character", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80... (8 bytes)"},
      // Shortened first, then escaped: the bound counts the value's own bytes.
      {"control characters", std::string(2000, '\n'), 3, "\\n\\n\\n... (2000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logValue(c.text, c.max_bytes), c.shown);
  }
  // Without a bound argument, logValue uses kLogValueBytes.
  EXPECT_EQ(logValue(std::string(5000, 'y')), std::string(kLogValueBytes, 'y') + "... (5000 bytes)");
}
