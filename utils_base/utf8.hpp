#pragma once
// Code-point level helpers for UTF-8 text: texts that are cut and measured in
// characters, not bytes (so that "é" counts as one), checked, or built from
// code points of another encoding.
#include <cstddef>
#include <string>
#include <string_view>

namespace utils_base::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `i` and advances `i`; a malformed byte decodes to
// kInvalid and advances by one, so a walk over any bytes always ends.
char32_t next(std::string_view s, std::size_t& i);

// The byte offset just past `count` code points from the start (or the end).
std::size_t advance(std::string_view s, std::size_t count);

std::size_t length(std::string_view s);

// Python's str.isspace() for one code point.
bool isSpace(char32_t c);

// s without its first `head` and last `tail` code points (Python s[head:-tail]);
// empty when s has no more than head + tail code points.
std::string_view slice(std::string_view s, std::size_t head, std::size_t tail);

// s without the code points at either end for which isSpace holds (Python's
// str.strip() without arguments); malformed bytes are kept.
std::string_view stripSpace(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool isValid(std::string_view s);

// Appends the UTF-8 form of `codePoint`, which must be at most U+10FFFF.
void append(std::string& out, char32_t codePoint);

}  // namespace utils_base::utf8
