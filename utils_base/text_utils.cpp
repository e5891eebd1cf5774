/*
 * String helpers for formatting doubles, trimming, ASCII case folding, shell quoting, folder parts
 * of paths, line ends and log-safe text. Log values pass through shortenText first and
 * escapeControlChars second, so the byte bound applies to the raw value, and escaping can make the
 * result longer than the bound.
 */
#include "utils_base/text_utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utils_base/utf8.hpp"

namespace utils_base {

std::string floatRepr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits first, then laid out by the rule that picks
  // the exponent form for decimal exponents below -4 or from 16 on.
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back as the same
  // double; for example, 123456.789 gives "1.23456789e+05".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, size_t(end - buf));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // What remains is the digits without the point and the decimal exponent; for 1e15 these are "1"
  // and 15.
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  // For 1.5e-07 the exponent is -7, which is below -4, so the mantissa "1.5" is used and the
  // exponent is padded to two digits; 1.25e+100 keeps all three of its exponent digits.
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    std::string exp = std::to_string(std::abs(exponent));
    if (exp.size() < 2) exp.insert(0, "0");
    return sign + mantissa + (exponent < 0 ? "e-" : "e+") + exp;
  }
  // For 0.0001 the digits are "1" and the exponent is -4, so three zeros come after "0." before
  // the digit.
  if (exponent < 0) return sign + "0." + std::string(size_t(-exponent - 1), '0') + digits;
  size_t integerDigits = size_t(exponent) + 1;
  // For 1e15 there is one digit but 16 integer places, so 15 zeros and ".0" are added; 123456.789
  // has exponent 5, so it splits after six digits.
  if (digits.size() <= integerDigits) return sign + digits + std::string(integerDigits - digits.size(), '0') + ".0";
  return sign + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, because `first` has already found a character that
  // is not blank.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

namespace {
// Only A to Z are folded, so bytes above 0x7f pass unchanged whatever the sign of char.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // The quote is closed, an escaped quote is added, and the quote is reopened, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string head = path.substr(0, slash + 1);
  // A head made only of slashes, as for "/c.txt" or "//c", is returned whole.
  if (head.find_first_not_of('/') == std::string::npos) return head;
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string normalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A "\r" followed by "\n" consumes both bytes as one line end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool isValidUtf8(std::string_view text) { return utf8::isValid(text); }

std::string escapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are kept, so UTF-8 passes through unchanged.
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // Two lowercase hex digits follow, so 0x1b becomes \x1b and NUL becomes \x00.
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

std::string shortenText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back over continuation bytes (10xxxxxx) to the lead byte, at most the
  // three that one character has, so that a character is shown whole or not at all.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string logValue(std::string_view text, std::size_t max_bytes) {
  // Because shortening comes first, the cut counts raw bytes and can never split an escape
  // sequence.
  return escapeControlChars(shortenText(text, max_bytes));
}

}  // namespace utils_base
