/*
 * Turns a body's bytes into UTF-8 text. knownCharset maps a label to a canonical name, or
 * detectJsonCharset guesses one from the first bytes. decodeToUtf8 then picks a decoder by that
 * exact name and checks each unit as it goes. Invalid input throws ValueError naming the charset,
 * and so does a name that did not come from knownCharset.
 */
#include "main/support/charset_decode.hpp"

#include <cctype>
#include <cstdint>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_base/utf8.hpp"

namespace kiv_daemon {

namespace {

// Codec labels compare without case, "-", "_" and blanks ("UTF_16-LE" is "utf16le").
std::string compactLabel(std::string_view label) {
  std::string compact;
  for (const char c : label) {
    if (c == '-' || c == '_' || c == ' ') continue;
    // The cast to unsigned char keeps tolower away from negative values, which it does not accept.
    compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return compact;
}

[[noreturn]] void invalid(const std::string& charset) {
  throw utils_base::ValueError("body is not valid " + charset);
}

// Builds one code unit from `width` bytes at `pos`, taking them in order for big-endian and in
// reverse otherwise: 41 00 little-endian gives 0x0041. Callers make sure `pos + width` stays
// within the bytes.
std::uint32_t readUnit(std::string_view bytes, std::size_t pos, std::size_t width, bool bigEndian) {
  std::uint32_t unit = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[pos + (bigEndian ? i : width - 1 - i)]);
    unit = (unit << 8) | byte;
  }
  return unit;
}

std::string decodeUtf16(std::string_view bytes, bool bigEndian, const std::string& charset) {
  if (bytes.size() % 2 != 0) invalid(charset);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += 2) {
    std::uint32_t unit = readUnit(bytes, pos, 2, bigEndian);
    // A low surrogate with no high one before it is invalid.
    if (unit >= 0xDC00 && unit <= 0xDFFF) invalid(charset);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (pos + 4 > bytes.size()) invalid(charset);
      const std::uint32_t low = readUnit(bytes, pos + 2, 2, bigEndian);
      if (low < 0xDC00 || low > 0xDFFF) invalid(charset);
      // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low unit; together with the loop's step, four bytes are used in all.
      pos += 2;
    }
    utils_base::utf8::append(out, unit);
  }
  return out;
}

std::string decodeUtf32(std::string_view bytes, bool bigEndian, const std::string& charset) {
  if (bytes.size() % 4 != 0) invalid(charset);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += 4) {
    const std::uint32_t codePoint = readUnit(bytes, pos, 4, bigEndian);
    // Values above 0x10FFFF and surrogate values are not code points.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) invalid(charset);
    utils_base::utf8::append(out, codePoint);
  }
  return out;
}

bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

const std::string_view kUtf8Mark("\xEF\xBB\xBF", 3);
const std::string_view kUtf16BigMark("\xFE\xFF", 2);
const std::string_view kUtf16LittleMark("\xFF\xFE", 2);
const std::string_view kUtf32BigMark("\x00\x00\xFE\xFF", 4);
const std::string_view kUtf32LittleMark("\xFF\xFE\x00\x00", 4);

}  // namespace

std::optional<std::string> knownCharset(std::string_view label) {
  const std::string compact = compactLabel(label);
  if (compact == "utf8" || compact == "u8") return "utf-8";
  if (compact == "utf8sig") return "utf-8-sig";
  if (compact == "ascii" || compact == "usascii" || compact == "646") return "ascii";
  if (compact == "latin1" || compact == "latin" || compact == "l1" || compact == "iso88591" ||
      compact == "iso885911987" || compact == "cp819") {
    return "latin-1";
  }
  if (compact == "utf16" || compact == "u16") return "utf-16";
  if (compact == "utf16le") return "utf-16-le";
  if (compact == "utf16be") return "utf-16-be";
  if (compact == "utf32" || compact == "u32") return "utf-32";
  if (compact == "utf32le") return "utf-32-le";
  if (compact == "utf32be") return "utf-32-be";
  return std::nullopt;
}

std::string detectJsonCharset(std::string_view bytes) {
  // The four-byte marks first: the UTF-32LE mark begins like the UTF-16LE one.
  if (startsWith(bytes, kUtf32BigMark) || startsWith(bytes, kUtf32LittleMark)) return "utf-32";
  if (startsWith(bytes, kUtf8Mark)) return "utf-8-sig";
  if (startsWith(bytes, kUtf16BigMark) || startsWith(bytes, kUtf16LittleMark)) return "utf-16";
  // A JSON text starts with two ASCII characters, so the zeros among the
  // first four bytes give the encoding away.
  if (bytes.size() >= 4) {
    // Example: "{}" in UTF-16LE is 7B 00 7D 00, with no zero, then a zero, then no zero, then a
    // zero, so it is "utf-16-le".
    const bool z0 = bytes[0] == '\0', z1 = bytes[1] == '\0', z2 = bytes[2] == '\0', z3 = bytes[3] == '\0';
    if (z0 && z1 && z2 && !z3) return "utf-32-be";
    if (!z0 && z1 && z2 && z3) return "utf-32-le";
    if (z0 && !z1 && z2 && !z3) return "utf-16-be";
    if (!z0 && z1 && !z2 && z3) return "utf-16-le";
  } else if (bytes.size() == 2) {
    if (bytes[0] == '\0' && bytes[1] != '\0') return "utf-16-be";
    if (bytes[0] != '\0' && bytes[1] == '\0') return "utf-16-le";
  }
  // A body of one or three bytes, or four bytes with no matching zero pattern, is read as UTF-8.
  return "utf-8";
}

std::string decodeToUtf8(std::string_view bytes, const std::string& canonical) {
  if (canonical == "utf-8" || canonical == "utf-8-sig") {
    // Only "utf-8-sig" drops the mark. Plain "utf-8" keeps it as text, since those three bytes are
    // valid UTF-8.
    if (canonical == "utf-8-sig" && startsWith(bytes, kUtf8Mark)) bytes.remove_prefix(kUtf8Mark.size());
    if (!utils_base::isValidUtf8(bytes)) invalid(canonical);
    return std::string(bytes);
  }
  if (canonical == "ascii") {
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) invalid(canonical);
    }
    return std::string(bytes);
  }
  if (canonical == "latin-1") {
    std::string out;
    // Each byte is its own code point from 0 to 255, so Latin-1 never fails.
    for (const char c : bytes) utils_base::utf8::append(out, static_cast<unsigned char>(c));
    return out;
  }
  if (canonical == "utf-16") {
    if (startsWith(bytes, kUtf16BigMark)) return decodeUtf16(bytes.substr(2), true, canonical);
    if (startsWith(bytes, kUtf16LittleMark)) return decodeUtf16(bytes.substr(2), false, canonical);
    return decodeUtf16(bytes, false, canonical);
  }
  if (canonical == "utf-16-le") return decodeUtf16(bytes, false, canonical);
  if (canonical == "utf-16-be") return decodeUtf16(bytes, true, canonical);
  if (canonical == "utf-32") {
    if (startsWith(bytes, kUtf32BigMark)) return decodeUtf32(bytes.substr(4), true, canonical);
    if (startsWith(bytes, kUtf32LittleMark)) return decodeUtf32(bytes.substr(4), false, canonical);
    return decodeUtf32(bytes, false, canonical);
  }
  if (canonical == "utf-32-le") return decodeUtf32(bytes, false, canonical);
  if (canonical == "utf-32-be") return decodeUtf32(bytes, true, canonical);
  // Reached by any name that knownCharset does not return, such as "UTF-8" written in capitals.
  throw utils_base::ValueError("unknown charset " + canonical);
}

}  // namespace kiv_daemon
