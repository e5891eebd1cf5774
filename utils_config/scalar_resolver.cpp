/*
 * Decides what a plain YAML 1.1 scalar means and builds its node: hand-written matchers test the
 * text's shape, and a builder for the first matching kind converts it, checking ranges and
 * throwing ValueError where a shaped text cannot be converted. Tagged scalars skip the shape tests
 * and go straight to the builder named by the tag. The reverse direction formats nodes as display
 * text or as YAML floats that read back as floats.
 */
#include "utils_config/scalar_resolver.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "utils_base/text_utils.hpp"
#include "utils_base/base64.hpp"
#include "utils_base/utf8.hpp"

namespace utils_config {

using utils_base::RuntimeError;
using utils_base::ValueError;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over the text for hand-written matchers of the YAML 1.1 patterns
// (no std::regex: it recurses on long input).
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  // Past the end this gives '\0', which may also be a real character in the text, so tests that
  // must not succeed at the end also check done().
  char peek(std::size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++i;
    return true;
  }
  bool eatAny(std::string_view set) {
    if (done() || set.find(peek()) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  void optSign() { eatAny("+-"); }
  // Characters of `pred` or '_' ; returns how many.
  template <typename P>
  std::size_t run(P pred) {
    std::size_t start = i;
    while (!done() && (pred(peek()) || peek() == '_')) ++i;
    return i - start;
  }
  std::size_t digits() {
    std::size_t start = i;
    while (!done() && isDigit(peek())) ++i;
    return i - start;
  }
  bool eatWord(std::string_view w) {
    // substr clamps at the end of the text, so a word cut short by the end does not match.
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
};

// (?::[0-5]?[0-9])+
bool sexagesimalTail(Cursor& c) {
  int groups = 0;
  while (c.peek() == ':' && !c.done()) {
    Cursor t = c;
    t.eat(':');
    if (t.peek() >= '0' && t.peek() <= '5' && isDigit(t.peek(1))) t.i += 2;
    else if (isDigit(t.peek())) t.i += 1;
    else break;
    c = t;
    ++groups;
  }
  return groups > 0;
}

// Each alternative starts from a fresh cursor and must consume the whole text. "09" fails them
// all: octal finds no 0..7 digit after the '0', and decimal accepts the '0' but is not at the end.
// So "09" reads as text.
bool matchesInt(std::string_view s) {
  auto attempt = [&](auto body) {
    Cursor c{s};
    return body(c) && c.done();
  };
  return attempt([](Cursor& c) { c.optSign(); return c.eatWord("0b") && c.run([](char x) { return x == '0' || x == '1'; }) > 0; }) ||
         attempt([](Cursor& c) { c.optSign(); return c.eat('0') && c.run([](char x) { return x >= '0' && x <= '7'; }) > 0; }) ||
         attempt([](Cursor& c) {
           c.optSign();
           // A leading 0 stands alone here; anything after it makes the end test fail.
           if (c.eat('0')) return true;
           if (c.peek() < '1' || c.peek() > '9') return false;
           c.run(isDigit);
           return true;
         }) ||
         attempt([](Cursor& c) { c.optSign(); return c.eatWord("0x") && c.run(isHex) > 0; }) ||
         attempt([](Cursor& c) {
           c.optSign();
           if (c.peek() < '1' || c.peek() > '9') return false;
           c.run(isDigit);
           return sexagesimalTail(c);
         });
}

// (?:[eE][-+][0-9]+)?
bool optExponent(Cursor& c) {
  if (c.peek() != 'e' && c.peek() != 'E') return true;
  Cursor t = c;
  ++t.i;
  if (!t.eatAny("+-") || t.digits() == 0) return true;  // not an exponent: the caller's end test fails
  c = t;
  return true;
}

// The second form, a leading dot, takes no sign and so accepts ".5" but not "-.5". The NaN form
// takes no sign either.
bool matchesFloat(std::string_view s) {
  auto attempt = [&](auto body) {
    Cursor c{s};
    return body(c) && c.done();
  };
  return attempt([](Cursor& c) {
           c.optSign();
           if (!isDigit(c.peek())) return false;
           c.run(isDigit);
           if (!c.eat('.')) return false;
           c.run(isDigit);
           return optExponent(c);
         }) ||
         attempt([](Cursor& c) {
           if (!c.eat('.') || !isDigit(c.peek())) return false;
           c.run(isDigit);
           return optExponent(c);
         }) ||
         attempt([](Cursor& c) {
           c.optSign();
           if (!isDigit(c.peek())) return false;
           c.run(isDigit);
           if (!sexagesimalTail(c) || !c.eat('.')) return false;
           c.run(isDigit);
           return true;
         }) ||
         attempt([](Cursor& c) { c.optSign(); return c.eatWord(".inf") || c.eatWord(".Inf") || c.eatWord(".INF"); }) ||
         attempt([](Cursor& c) { return c.eatWord(".nan") || c.eatWord(".NaN") || c.eatWord(".NAN"); });
}

// Only these exact spellings count, so "tRUE" resolves to text.
bool isBoolWord(std::string_view s) {
  for (std::string_view w : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                             "FALSE", "on", "On", "ON", "off", "Off", "OFF"})
    if (s == w) return true;
  return false;
}

// An empty text is null as well.
bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// All views point into the text given to splitTimestamp, so a TimestampParts must not outlive that
// text.
struct TimestampParts {
  std::string_view year, month, day, hour, minute, second, fraction;
  bool hasTime = false, hasTz = false, tzZ = false;
  char tzSign = 0;
  std::string_view tzHour, tzMinute;
};

// The constructor's pattern: 4-digit year, 1-2 digit month and day, then an
// optional time (T or blanks), fraction and zone.
std::optional<TimestampParts> splitTimestamp(std::string_view s) {
  Cursor c{s};
  TimestampParts p;
  // Takes at least minDigits and at most maxDigits digits, with no underscores. With a month of
  // "123" the cap takes "12", and the following '-' test then fails on '3'.
  auto take = [&](std::size_t minDigits, std::size_t maxDigits) -> std::optional<std::string_view> {
    std::size_t start = c.i, n = 0;
    while (n < maxDigits && isDigit(c.peek()) && !c.done()) ++c.i, ++n;
    if (n < minDigits) return std::nullopt;
    return s.substr(start, n);
  };
  auto y = take(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = take(1, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = take(1, 2);
  if (!d) return std::nullopt;
  p.year = *y, p.month = *mo, p.day = *d;
  if (c.done()) return p;
  // The date and time are separated either by one 'T' or 't', or by one or more blanks.
  if (!c.eatAny("Tt")) {
    std::size_t blanks = 0;
    while (!c.done() && (c.peek() == ' ' || c.peek() == '\t')) ++c.i, ++blanks;
    if (blanks == 0) return std::nullopt;
  }
  auto h = take(1, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = take(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto se = take(2, 2);
  if (!se) return std::nullopt;
  p.hasTime = true, p.hour = *h, p.minute = *mi, p.second = *se;
  if (c.eat('.')) {
    std::size_t start = c.i;
    c.digits();
    p.fraction = s.substr(start, c.i - start);
  }
  // Blanks may stand between the time and the zone; at the end peek() gives '\0', which ends the
  // loop.
  while (c.peek() == ' ' || c.peek() == '\t') {
    if (c.done()) break;
    ++c.i;
  }
  if (c.eat('Z')) {
    p.hasTz = p.tzZ = true;
  } else if (c.peek() == '+' || c.peek() == '-') {
    p.tzSign = c.peek();
    ++c.i;
    auto th = take(1, 2);
    if (!th) return std::nullopt;
    p.hasTz = true, p.tzHour = *th;
    if (c.eat(':')) {
      auto tm = take(2, 2);
      if (!tm) return std::nullopt;
      p.tzMinute = *tm;
    }
  }
  // Any text left after the zone rejects the whole timestamp.
  if (!c.done()) return std::nullopt;
  return p;
}

// The implicit resolver's stricter pattern: a date alone needs two-digit
// month and day.
bool matchesTimestamp(std::string_view s) {
  auto p = splitTimestamp(s);
  if (!p) return false;
  if (!p->hasTime) return p->month.size() == 2 && p->day.size() == 2;
  return true;
}

// Callers pass digits only, at most six of them, so the int cannot overflow.
int toInt(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Timestamp buildTimestamp(std::string_view text) {
  auto p = splitTimestamp(text);
  if (!p) throw ValueError("invalid timestamp: " + std::string(text));
  Timestamp t;
  t.year = toInt(p->year), t.month = toInt(p->month), t.day = toInt(p->day);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1) throw ValueError("year is out of range in timestamp " + std::string(text));
  if (t.month < 1 || t.month > 12) throw ValueError("month must be in 1..12 in timestamp " + std::string(text));
  // February gains a day only in leap years: 2000 is one and 1900 is not.
  int days = kDays[t.month - 1] + (t.month == 2 && isLeap(t.year) ? 1 : 0);
  if (t.day < 1 || t.day > days) throw ValueError("day is out of range for month in timestamp " + std::string(text));
  if (!p->hasTime) return t;
  t.hasTime = true;
  t.hour = toInt(p->hour), t.minute = toInt(p->minute), t.second = toInt(p->second);
  if (t.hour > 23 || t.minute > 59 || t.second > 59)
    throw ValueError("time out of range in timestamp " + std::string(text));
  // The fraction is cut to six digits and padded on the right: ".1" gives 100000 microseconds and
  // ".1234567" gives 123456.
  std::string fraction(p->fraction.substr(0, 6));
  fraction.resize(6, '0');
  t.microsecond = p->fraction.empty() ? 0 : toInt(fraction);
  // 'Z' sets the offset to zero. With no zone at all, the offset stays unset.
  if (p->tzZ) {
    t.utcOffsetMinutes = 0;
  } else if (p->hasTz) {
    // "-05" gives 300 minutes, stored as -300; "+5:30" gives 330. Offsets of a full day or more
    // are rejected.
    int minutes = toInt(p->tzHour) * 60 + (p->tzMinute.empty() ? 0 : toInt(p->tzMinute));
    if (minutes >= 24 * 60) throw ValueError("UTC offset out of range in timestamp " + std::string(text));
    t.utcOffsetMinutes = p->tzSign == '-' ? -minutes : minutes;
  }
  return t;
}

std::string withoutUnderscores(std::string_view s) {
  std::string r;
  for (char c : s)
    if (c != '_') r += c;
  return r;
}

// Sexagesimal parts "a:b:c", each counting sixty times the next, into
// `magnitude`; false for a part that is no decimal number. Runs of small parts
// are applied together (60^5 fits into 32 bits), so that a long run costs a
// fifth of the passes over the digits.
bool appendSexagesimal(std::string_view text, Magnitude& magnitude) {
  // For "1:30:15", pending goes 1, 90, 5415 while factor goes 60, 3600, 216000. The final mulAdd
  // then yields 5415, which is 1*3600 + 30*60 + 15.
  std::uint32_t factor = 1, pending = 0;  // parts read but not applied: value * factor + pending
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    // When there is no colon left, colon - start is larger than the rest, and substr takes all of
    // it.
    std::string_view digits = text.substr(start, colon - start);
    Magnitude part;
    // An empty part, as in "1::2", makes the whole value invalid.
    if (digits.empty() || !part.appendDigits(digits, 10)) return false;
    std::optional<std::uint64_t> small = part.toUint64();
    if (small && *small <= UINT32_MAX) {
      // Folds in the pending parts before another multiplication by 60 would overflow 32 bits.
      if (factor > UINT32_MAX / 60 || std::uint64_t{pending} * 60 + *small > UINT32_MAX) {
        magnitude.mulAdd(factor, pending);
        factor = 1, pending = 0;
      }
      factor *= 60;
      pending = static_cast<std::uint32_t>(pending * 60 + *small);
    } else {
      // A part too large for 32 bits is added on its own: pending parts are folded in, then the
      // magnitude is shifted by one place of 60 and the part is added.
      magnitude.mulAdd(factor, pending);
      magnitude.mulAdd(60, 0);
      magnitude.add(part);
      factor = 1, pending = 0;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  magnitude.mulAdd(factor, pending);
  return true;
}

// An integer in any of YAML 1.1's notations (sign, underscores, 0b, 0x, 0
// octal, sexagesimal), exact at any size up to kMaxIntegerDigits digits.
Node buildInt(std::string_view original) {
  std::string v = withoutUnderscores(original);
  auto invalid = [&] { return ValueError("invalid integer: " + std::string(original)); };
  if (v.empty()) throw invalid();
  bool negative = v[0] == '-';
  // The sign is taken after underscores are removed, so "-_1" still counts as negative.
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v.empty()) throw invalid();
  std::string_view digits = v;
  Magnitude magnitude;
  bool valid = true;
  if (v == "0") {
  } else if (v.starts_with("0b")) {
    valid = digits.size() > 2 && magnitude.appendDigits(digits.substr(2), 2);
  } else if (v.starts_with("0x")) {
    valid = digits.size() > 2 && magnitude.appendDigits(digits.substr(2), 16);
  } else if (v[0] == '0') {
    // The leading '0' is read as an octal digit too, which changes nothing: "012" gives 10.
    valid = magnitude.appendDigits(digits, 8);
  } else if (v.find(':') != std::string::npos) {
    valid = appendSexagesimal(digits, magnitude);
  } else if (digits.size() > 19) {
    // Decimal digits already: no conversion, whatever their number.
    if (!std::all_of(digits.begin(), digits.end(), isDigit)) throw invalid();
    return Node::integer(negative ? "-" + v : v);
  } else {
    valid = magnitude.appendDigits(digits, 10);
  }
  if (!valid) throw invalid();
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // Only values up to the int64 maximum become native integers. "-9223372036854775808" therefore
  // becomes decimal text, because its magnitude of 2^63 is above that maximum.
  if (auto small = magnitude.toUint64(); small && *small <= kMaxPositive)
    return Node(negative ? -static_cast<std::int64_t>(*small) : static_cast<std::int64_t>(*small));
  return Node::integer((negative ? "-" : "") + magnitude.decimal());
}

double parseDecimal(std::string_view s, std::string_view original) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be a number. An empty text also fails here, since nothing is consumed.
  if (ptr != s.data() + s.size() || s.empty()) throw ValueError("invalid float: " + std::string(original));
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity and too small zero, as float() does.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  return d;
}

// The text is lower-cased first, so ".NaN", ".NAN" and an "E" exponent are all accepted. The sign
// is stripped and reapplied, and NaN ignores it.
Node buildFloat(std::string_view original) {
  std::string v = withoutUnderscores(original);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.empty()) throw ValueError("invalid float: " + std::string(original));
  double sign = v[0] == '-' ? -1.0 : 1.0;
  if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
  if (v == ".inf") return Node(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Node(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string::npos) {
    std::vector<double> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t colon = v.find(':', start);
      parts.push_back(parseDecimal(std::string_view(v).substr(start, colon - start), original));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    double value = 0, base = 1;
    // Parts are combined from the right, each worth sixty times the one after it: "1:30.5" gives
    // 30.5 + 1*60 = 90.5.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return Node(sign * value);
  }
  return Node(sign * parseDecimal(v, original));
}

// Case is ignored here, so a tagged "TrUe" is accepted, though as a plain scalar it would read as
// text.
Node buildBool(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "yes" || lower == "true" || lower == "on") return Node(true);
  if (lower == "no" || lower == "false" || lower == "off") return Node(false);
  throw ValueError("invalid boolean: " + std::string(text));
}

}  // namespace

// The tests run in this order and the first match wins; a text that matches none stays text. A
// text with the right shape but impossible values, such as "2001-02-30", throws ValueError from
// its builder instead of falling through.
Node resolvePlainScalar(std::string_view text) {
  if (isNullWord(text)) return Node();
  if (isBoolWord(text)) return buildBool(text);
  if (matchesFloat(text)) return buildFloat(text);
  if (matchesInt(text)) return buildInt(text);
  if (matchesTimestamp(text)) return Node(buildTimestamp(text));
  return Node(std::string(text));
}

bool isMergeKeyText(std::string_view text) { return text == "<<"; }

// The shape matchers are skipped here, and the chosen builder does all the checking. Binary data
// is decoded with lenient base64.
Node constructTaggedScalar(std::string_view tag, std::string_view text) {
  if (!tag.starts_with(kYamlTagPrefix))
    throw RuntimeError("could not determine a constructor for the tag '" + std::string(tag) + "'");
  std::string_view type = tag.substr(kYamlTagPrefix.size());
  if (type == "str") return Node(std::string(text));
  if (type == "null") return Node();
  if (type == "bool") return buildBool(text);
  if (type == "int") return buildInt(text);
  if (type == "float") return buildFloat(text);
  if (type == "timestamp") return Node(buildTimestamp(text));
  if (type == "binary") return Node(Bytes{utils_base::base64DecodeLenient(text)});
  throw RuntimeError("could not determine a constructor for the tag '" + std::string(tag) + "'");
}

// Tells whether a text would read back as the same text if written plain. The merge key, any text
// resolving to another kind, and any text whose builder throws all give false.
bool plainReadsAsText(std::string_view text) {
  if (isMergeKeyText(text)) return false;
  try {
    return resolvePlainScalar(text).isText();
  } catch (const ValueError&) {
    return false;  // shaped like a number or date: would fail to read as text
  }
}

// Date and time are joined by a space. Microseconds are written only when nonzero. An offset is
// written whenever one is set, so 'Z' comes out as "+00:00".
std::string formatTimestamp(const Timestamp& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  std::string out = buf;
  if (!t.hasTime) return out;
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", t.hour, t.minute, t.second);
  out += buf;
  if (t.microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out += buf;
  }
  if (t.utcOffsetMinutes) {
    int m = *t.utcOffsetMinutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
    out += buf;
  }
  return out;
}

// Null and booleans are spelled None, True and False. Bytes are quoted with a b prefix, which is
// described below.
std::string scalarTextForm(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Null: return "None";
    case Node::Kind::Bool: return n.asBool() ? "True" : "False";
    case Node::Kind::Int: return n.integerText();
    case Node::Kind::Float: return utils_base::floatRepr(n.asFloat());
    case Node::Kind::Text: return n.asText();
    case Node::Kind::Timestamp: return formatTimestamp(n.asTimestamp());
    case Node::Kind::Bytes: {
      const std::string& d = n.asBytes().data;
      // Double quotes are used only when the data has a single quote and no double quote, so
      // "it's" is shown as b"it's".
      char q = (d.find('\'') != std::string::npos && d.find('"') == std::string::npos) ? '"' : '\'';
      std::string out = "b";
      out += q;
      for (unsigned char c : d) {
        // Backslash and the chosen quote are escaped. Other control and non-ASCII bytes are
        // written as \xNN.
        if (c == '\\' || c == static_cast<unsigned char>(q)) out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else out += static_cast<char>(c);
      }
      return out + q;
    }
    // Containers and any other non-scalar kind are rejected.
    default: throw RuntimeError(std::string("not a scalar: ") + kindName(n.kind()));
  }
}

// NaN and the infinities get their YAML spellings, and any result without a dot gets ".0", so that
// it reads back as a float.
std::string yamlFloat(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::string r = utils_base::floatRepr(value);
  // "1e+16" would read back as a text: YAML 1.1 floats need a dot.
  if (r.find('.') == std::string::npos) {
    std::size_t e = r.find('e');
    if (e != std::string::npos) r.insert(e, ".0");
    else r += ".0";
  }
  return r;
}

}  // namespace utils_config
