/*
 * Checks the charset helpers: knownCharset maps a label to one canonical name or nothing,
 * detectJsonCharset names the encoding of a JSON text from its first bytes, and decodeToUtf8 turns
 * bytes of a named charset into UTF-8 or throws utils_base::ValueError.
 */
#include "main/support/charset_decode.hpp"

#include <gtest/gtest.h>

#include "utils_base/errors.hpp"

namespace kiv_daemon {
namespace {

using namespace std::string_literals;

// Labels that differ only in case, hyphens or underscores map to the same name; a charset that is
// not handled, and the empty label, give nullopt.
TEST(Charset, LabelsOfKnownCharsets) {
  EXPECT_EQ(knownCharset("UTF-8"), "utf-8");
  EXPECT_EQ(knownCharset("utf8"), "utf-8");
  EXPECT_EQ(knownCharset("US-ASCII"), "ascii");
  EXPECT_EQ(knownCharset("ISO-8859-1"), "latin-1");
  EXPECT_EQ(knownCharset("latin1"), "latin-1");
  EXPECT_EQ(knownCharset("UTF-16LE"), "utf-16-le");
  EXPECT_EQ(knownCharset("utf_32_be"), "utf-32-be");
  EXPECT_EQ(knownCharset("windows-1251"), std::nullopt);
  EXPECT_EQ(knownCharset(""), std::nullopt);
}

// A leading mark gives the generic utf-16, utf-32 or utf-8-sig; without a mark, where the zero
// bytes fall picks the width and byte order, and text without zeros is utf-8. Strings holding
// zeros use the s suffix so that their embedded NULs are kept.
TEST(Charset, DetectionFromMarksAndZeros) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"{}", "utf-8"},
      {"\xEF\xBB\xBF{}", "utf-8-sig"},
      {"\xFF\xFE{\0}\0"s, "utf-16"},
      {"\xFE\xFF\0{\0}"s, "utf-16"},
      {"\xFF\xFE\0\0{\0\0\0"s, "utf-32"},
      {"\0\0\xFE\xFF\0\0\0{"s, "utf-32"},
      {"\0\0\0[\0\0\0]"s, "utf-32-be"},
      {"[\0\0\0]\0\0\0"s, "utf-32-le"},
      {"\0[\0]"s, "utf-16-be"},
      {"[\0]\0"s, "utf-16-le"},
      {"1\0"s, "utf-16-le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(detectJsonCharset(c.bytes), c.expected);
  }
}

TEST(Charset, DecodesToUtf8) {
  EXPECT_EQ(decodeToUtf8("caf\xe9", "latin-1"), "caf\xc3\xa9");
  // The literal is split so that the letter a is not read as one more hex digit of the escape
  // before it.
  EXPECT_EQ(decodeToUtf8("\xFF\xFE" "a\0\xe9\0"s, "utf-16"), "a\xc3\xa9");
  EXPECT_EQ(decodeToUtf8("\xD8\x3D\xDE\x00"s, "utf-16-be"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(decodeToUtf8("\0\x01\xF6\0"s, "utf-32-be"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(decodeToUtf8("\xEF\xBB\xBFok", "utf-8-sig"), "ok");
}

// Each case breaks its charset's encoding rules, and decoding it must throw
// utils_base::ValueError.
TEST(Charset, BytesInvalidInTheirCharsetAreRefused) {
  struct Case {
    std::string bytes;
    std::string charset;
  } cases[] = {
      {"\xc3", "utf-8"},
      {"\xe9", "ascii"},
      {"a\0b"s, "utf-16-le"},           // odd length
      {"\x00\xDC"s, "utf-16-le"},       // lone low surrogate
      {"\x3D\xD8" "a\0"s, "utf-16-le"}, // high surrogate without its pair
      {"\0\0\x11\0"s, "utf-32-le"} ,    // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_THROW(decodeToUtf8(c.bytes, c.charset), utils_base::ValueError);
  }
}

}  // namespace
}  // namespace kiv_daemon
