/*
 * Drives _MyFormatter with hand-built LogRecords whose time, file and line are fixed, and compares
 * whole formatted lines. The constructor takes a strftime time format and a prefix written with
 * %(field)s placeholders. format fills in the prefix, then a level tag, then the message. Setting
 * ANSI_COLORS_DISABLED to any value, even an empty one, turns colour codes off, and leaving it
 * unset lets them through.
 */
#include "utils_base/log_formatter.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "test_support.hpp"

using namespace utils_base;
using test_support::ScopedEnv;

namespace {

// 15 March (this year) at 14:02:07 local time plus `millis` milliseconds.
std::chrono::system_clock::time_point march15(double millis) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 15;
  local.tm_hour = 14;
  local.tm_min = 2;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  // With tm_isdst at -1, mktime decides daylight saving itself, so the result is that local clock
  // time in whatever zone the tests run.
  auto base = std::chrono::system_clock::from_time_t(std::mktime(&local));
  // millis is turned into whole microseconds, so a fraction of a millisecond survives: 123.9
  // becomes 123900 µs, which the line shows as .123.
  return base + std::chrono::microseconds(static_cast<long long>(millis * 1000));
}

LogRecord record(int level, std::string message, std::string name = "") {
  LogRecord r;
  r.levelno = level;
  r.name = std::move(name);
  r.filename = "F";
  r.lineno = 57;
  r.created = march15(123.9);
  r.message = std::move(message);
  return r;
}

const std::string rootPrefix = "[%(asctime)s.%(msecs)03d %(filename)s:%(lineno)d] ";
// The logger name goes before "@" here, ahead of the file name.
const std::string namedPrefix = "[%(asctime)s.%(msecs)03d %(name)s@%(filename)s:%(lineno)d] ";

}  // namespace

TEST(LogFormatter, LinesWithoutColoursForEveryLevel) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "");
  struct Case {
    int level;
    std::string expected;
  } cases[] = {
      {30, "[0315 14:02:07.123 F:57]  WRN hello"}, {40, "[0315 14:02:07.123 F:57]  ERR hello"},
      {50, "[0315 14:02:07.123 F:57]  ERR hello"}, {10, "[0315 14:02:07.123 F:57]  DBG hello"},
      {20, "[0315 14:02:07.123 F:57]  hello"},     {25, "[0315 14:02:07.123 F:57]  hello"},
      {45, "[0315 14:02:07.123 F:57]  hello"},     {0, "[0315 14:02:07.123 F:57]  hello"},
  };
  _MyFormatter formatter("%m%d %H:%M:%S", rootPrefix);
  // Only levels 10, 30, 40 and 50 get a tag, and 50 shares ERR; levels 0, 20, 25 and 45 get none.
  // The prefix's closing blank plus the separating blank give two spaces before an untagged
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(formatter.format(record(c.level, "hello")), c.expected);
    EXPECT_EQ(formatter.format(record(c.level, "hello")).find('\x1b'), std::string::npos);
  }
}

TEST(LogFormatter, ColourCodesEncloseThePrefixFormatAndTheTag) {
  // nullptr unsets the variable, so colours are on.
  ScopedEnv colour("ANSI_COLORS_DISABLED", nullptr);
  _MyFormatter formatter("%m%d %H:%M:%S", rootPrefix);
  const std::string g = "\x1b[32m", r = "\x1b[0m";
  struct Case {
    int level;
    std::string tag;
  } cases[] = {{30, "\x1b[5m\x1b[33mWRN\x1b[0m "},
               {40, "\x1b[4m\x1b[5m\x1b[31mERR\x1b[0m "},
               {50, "\x1b[4m\x1b[5m\x1b[31mERR\x1b[0m "},
               {10, "\x1b[36mDBG\x1b[0m "},
               {20, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string line = formatter.format(record(c.level, "m"));
    // After format, the format string shows the prefix wrapped in green and reset, then a blank,
    // then the tag with its own codes and trailing blank, then the message placeholder.
    EXPECT_EQ(formatter.formatString(), g + rootPrefix + r + " " + c.tag + "%(message)s");
    EXPECT_EQ(line, g + "[0315 14:02:07.123 F:57] " + r + " " + c.tag + "m");
  }
}

TEST(LogFormatter, NamedAndDefaultPrefixes) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "1");
  EXPECT_EQ(_MyFormatter("%m%d %H:%M:%S", namedPrefix).format(record(20, "x", "svc")),
            "[0315 14:02:07.123 svc@F:57]  x");
  // A missing prefix and an empty prefix both fall back to the default form, which puts the logger
  // name after the line number.
  for (auto prefix : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    _MyFormatter formatter("%m%d %H:%M:%S", prefix);
    EXPECT_EQ(formatter.format(record(40, "x", "web.access")), "[0315 14:02:07.123 @F:57:web.access]  ERR x");
  }
}

TEST(LogFormatter, MillisecondsAreTruncatedAndPadded) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "");
  _MyFormatter formatter("%m%d %H:%M:%S", rootPrefix);
  LogRecord r = record(20, "m");
  r.created = march15(5.0);
  // 5 ms is padded to three digits, and 999.99 ms is truncated to 999 instead of rolling over into
  // the next second.
  EXPECT_EQ(formatter.format(r), "[0315 14:02:07.005 F:57]  m");
  r.created = march15(999.99);
  EXPECT_EQ(formatter.format(r), "[0315 14:02:07.999 F:57]  m");
}

TEST(LogFormatter, MessageIsInsertedOnceAsText) {
  ScopedEnv noColour("ANSI_COLORS_DISABLED", "");
  _MyFormatter formatter("%m%d %H:%M:%S", rootPrefix);
  // The message is put in after the format string has been filled in, so percent signs and
  // placeholders inside it stay literal.
  EXPECT_EQ(formatter.format(record(20, "100% %(name)s %%")), "[0315 14:02:07.123 F:57]  100% %(name)s %%");
  EXPECT_EQ(formatter.format(record(20, "a\nb")), "[0315 14:02:07.123 F:57]  a\nb");
}

TEST(LogFormatter, TraceFollowsOnTheNextLineWithoutColours) {
  ScopedEnv colour("ANSI_COLORS_DISABLED", nullptr);
  _MyFormatter formatter("%m%d %H:%M:%S", rootPrefix);
  LogRecord r = record(40, "failed");
  r.exc_text = "Traceback (C++ exception):\n  std::runtime_error: boom";
  std::string line = formatter.format(r);
  // The trace follows the message after a newline, with no colour codes after the message.
  EXPECT_TRUE(line.ends_with("failed\nTraceback (C++ exception):\n  std::runtime_error: boom")) << line;
}
