#pragma once
// Code-point level helpers for UTF-8 text. Configuration texts are cut and
// measured in characters, not bytes, so that "é" counts as one.
#include <cstddef>
#include <string_view>

namespace utils_config::utf8 {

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

}  // namespace utils_config::utf8
