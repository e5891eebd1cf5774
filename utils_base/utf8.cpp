/*
 * Decodes and encodes UTF-8 one code point at a time. next() is the single decoder: advance,
 * length, slice, stripSpace and isValid all walk the text by calling it, so all of them share its
 * rule that a malformed byte counts as one code point.
 */
#include "utils_base/utf8.hpp"

#include <vector>

namespace utils_base::utf8 {

char32_t next(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  // Lead bytes 0xc0, 0xc1 and anything above 0xf4 fall to the invalid branch, which refuses
  // overlong 2-byte forms and values beyond U+10FFFF before decoding them.
  if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
  else {
    ++i;
    return kInvalid;
  }
  // A sequence that runs past the end is invalid; only the lead byte is consumed, so the walk
  // resumes at the next byte.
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
  // The shortest-form check for 3- and 4-byte sequences; surrogate values are rejected just after
  // it.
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

std::string_view slice(std::string_view s, std::size_t head, std::size_t tail) {
  std::vector<std::size_t> starts;  // byte offset of each code point
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(i);
    next(s, i);
  }
  // With 5 code points, head 1 and tail 2, the result runs from starts[1] up to starts[3].
  if (starts.size() <= head + tail) return {};
  std::size_t from = starts[head];
  // A tail of 0 means the end of the text, since starts[starts.size()] would be out of range.
  std::size_t to = tail == 0 ? s.size() : starts[starts.size() - tail];
  return s.substr(from, to - from);
}

std::string_view stripSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (!isSpace(next(text, i))) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    std::size_t i = start;
    char32_t cp = next(text, i);
    // If decoding from that start does not end exactly at `end`, the last bytes are malformed, so
    // stripping stops and they are kept.
    if (i != end || !isSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (next(s, i) == kInvalid) return false;
  }
  return true;
}

void append(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace utils_base::utf8
