/*
 * Decodes UTF-8 one code point at a time in next, and advance, length and slice all walk the text
 * through it. A malformed byte therefore counts as one character in each of them, and no walk can
 * stall.
 */
#include "utils_config/utf8_text.hpp"

#include <vector>

namespace utils_config::utf8 {

char32_t next(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  // Only lead bytes 0xc2 to 0xf4 start a 2-, 3- or 4-byte form, and the lead keeps only its
  // payload bits. Any other byte, a stray continuation byte included, is invalid.
  if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
  else {
    ++i;
    return kInvalid;
  }
  // A form cut off by the end of s is invalid and advances only one byte, so the next call decodes
  // what follows.
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xc0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  // A 2-byte form cannot be overlong once its lead is at least 0xc2. Longer forms must need their
  // full length, and surrogates and values past 0x10ffff are refused too.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

std::size_t advance(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  while (count-- > 0 && i < s.size()) next(s, i);
  return i;
}

std::size_t length(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Example: for "héllo" starts holds 0, 1, 3, 4, 5, so head 1 and tail 1 take bytes 1 up to 5,
// giving "éll".
std::string_view slice(std::string_view s, std::size_t head, std::size_t tail) {
  std::vector<std::size_t> starts;  // byte offset of each code point
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    next(s, i);
  }
  if (starts.size() <= head + tail) return {};
  std::size_t from = starts[head];
  std::size_t to = tail == 0 ? s.size() : starts[starts.size() - tail];
  return s.substr(from, to - from);
}

}  // namespace utils_config::utf8
