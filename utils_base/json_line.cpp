/*
 * Writes nlohmann JSON values as one-line text by hand, so the spacing, member order, float form
 * and escaping stay fixed. appendValue walks the value recursively into one output string. Every
 * string and member name goes through appendString, which checks UTF-8 first and then escapes byte
 * by byte, decoding a whole code point only when ASCII output is asked for. One template serves
 * both the ordered and the plain JSON type; the plain type yields its members in name order.
 */
#include "utils_base/json_line.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace utils_base {

namespace {

void appendEscape(std::string& out, std::uint32_t unit) {
  char buffer[8];
  // Four hex digits make six characters plus the terminator, which fits the buffer for any unit up
  // to 0xFFFF.
  std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit));
  out += buffer;
}

// Reads one UTF-8 sequence at `pos` (known to be valid) and advances `pos`.
std::uint32_t decodeCodePoint(const std::string& text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  // The lead byte keeps 5, 4 or 3 payload bits: for "é" (C3 A9), 0xC3 & 0x1F = 3, then (3 << 6) |
  // 0x29 = 0xE9.
  std::uint32_t codePoint = lead & (0x3F >> extra);
  ++pos;
  for (; extra > 0; --extra, ++pos) codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
  return codePoint;
}

void appendString(std::string& out, const std::string& text, bool asciiOnly) {
  // Checked before anything is written, so a bad text throws before its opening quote.
  if (!isValidUtf8(text)) throw ValueError("text is not valid UTF-8");
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      if (!asciiOnly) {
        // Without asciiOnly, each byte of a multi-byte sequence is copied as it is.
        out += text[pos++];
        continue;
      }
      const std::uint32_t codePoint = decodeCodePoint(text, pos);
      if (codePoint > 0xFFFF) {
        const std::uint32_t offset = codePoint - 0x10000;
        appendEscape(out, 0xD800 + (offset >> 10));
        appendEscape(out, 0xDC00 + (offset & 0x3FF));
      } else {
        appendEscape(out, codePoint);
      }
      continue;
    }
    ++pos;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // In pure ASCII text DEL is escaped too, so that it stays printable.
        if (byte < 0x20 || (byte == 0x7F && asciiOnly)) {
          appendEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  out += '"';
}

std::string floatText(double value) {
  // NaN and the infinities are written as bare words, not quoted strings.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return floatRepr(value);
}

template <class Json>
void appendValue(std::string& out, const Json& value, bool asciiOnly) {
  // Arrays and objects recurse, and items and members are separated by ", ".
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += floatText(value.template get<double>()); break;
    case nlohmann::json::value_t::string: appendString(out, value.template get_ref<const std::string&>(), asciiOnly); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        appendValue(out, item, asciiOnly);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        appendString(out, name, asciiOnly);
        out += ": ";
        appendValue(out, member, asciiOnly);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      // Binary data and the discarded marker have no text form here.
      throw ValueError("value has no JSON text");
  }
}

}  // namespace

std::string dumpJsonLine(const nlohmann::ordered_json& value, bool asciiOnly) {
  std::string out;
  appendValue(out, value, asciiOnly);
  return out;
}

std::string dumpJsonLine(const nlohmann::json& value, bool asciiOnly) {
  std::string out;
  appendValue(out, value, asciiOnly);
  return out;
}

}  // namespace utils_base
