/*
 * Builds the text of one log line. format assembles a pattern from the prefix format, an optional
 * coloured level tag and a message placeholder, and keeps it for formatString. fillPlaceholders
 * then replaces each known "%(field)" with a value that fieldOf takes from the record, and any
 * error trace is added on the lines after. Colour codes are added before the placeholders are
 * filled, so the filled prefix fields come out green.
 */
#include "utils_base/log_formatter.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

namespace utils_base {
namespace {

std::string escapeCode(int code) { return "\x1b[" + std::to_string(code) + "m"; }

// The value of one "%(field)" placeholder; nullopt for an unknown field, which
// is then left in the text as written.
struct FieldValue {
  bool known = false;
  bool numeric = false;
  long long number = 0;
  std::string text;
};

// Numbers also get their decimal text, so padding works on text while zero padding stays reserved
// for numeric fields.
FieldValue fieldOf(std::string_view field, const LogRecord& r, const std::string& datefmt) {
  using namespace std::chrono;
  FieldValue v;
  v.known = true;
  if (field == "asctime") {
    const auto secs = time_point_cast<seconds>(r.created);
    std::time_t t = system_clock::to_time_t(secs);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[128];
    const char* fmt = datefmt.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt.c_str();
    // strftime gives 0 when the result does not fit in 128 bytes, and the time then comes out
    // empty.
    size_t n = std::strftime(buf, sizeof buf, fmt, &local);
    v.text.assign(buf, n);
  } else if (field == "msecs") {
    const auto sinceEpoch = r.created.time_since_epoch();
    const auto ms = duration_cast<milliseconds>(sinceEpoch - duration_cast<seconds>(sinceEpoch));
    v.numeric = true;
    // Before the epoch the remainder is negative: -1.250 s splits into -1 s and -250 ms, which is
    // shown as 750.
    v.number = ms.count() < 0 ? ms.count() + 1000 : ms.count();
  } else if (field == "name") {
    v.text = r.name;
  } else if (field == "filename") {
    v.text = r.filename;
  } else if (field == "lineno") {
    v.numeric = true;
    v.number = r.lineno;
  } else if (field == "message") {
    v.text = r.message;
  } else if (field == "levelno") {
    v.numeric = true;
    v.number = r.levelno;
  } else {
    v.known = false;
  }
  if (v.numeric) v.text = std::to_string(v.number);
  return v;
}

// Fills "%(field)<flags><width><conv>" placeholders and "%%"; the message is
// inserted once, so a "%" inside it stays as it is.
std::string fillPlaceholders(const std::string& fmt, const LogRecord& r, const std::string& datefmt) {
  std::string out;
  out.reserve(fmt.size() + r.message.size() + 32);
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '(') {
      // Only a closing bracket, then s or d, with a known field makes a placeholder; otherwise the
      // "%" is copied and scanning goes on from the next character, so the rest stays literal.
      size_t close = fmt.find(')', i + 2);
      if (close != std::string::npos) {
        std::string_view field(fmt.data() + i + 2, close - i - 2);
        size_t j = close + 1;
        bool zeroPad = false;
        if (j < fmt.size() && fmt[j] == '0') {
          zeroPad = true;
          ++j;
        }
        size_t width = 0;
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + size_t(fmt[j++] - '0');
        if (j < fmt.size() && (fmt[j] == 's' || fmt[j] == 'd')) {
          FieldValue v = fieldOf(field, r, datefmt);
          if (v.known) {
            std::string text = v.text;
            // Width pads but never cuts: "%(lineno)05d" with 42 gives "00042", while a text field
            // pads with blanks even after a 0 flag.
            if (text.size() < width) text.insert(0, width - text.size(), zeroPad && v.numeric ? '0' : ' ');
            out += text;
            i = j + 1;
            continue;
          }
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string colored(std::string_view text, int colorCode, std::initializer_list<int> attributeCodes) {
  if (std::getenv("ANSI_COLORS_DISABLED") != nullptr) return std::string(text);
  std::string out = escapeCode(colorCode) + std::string(text);
  // For example, colored("ERR", red, {blink, underline}) gives "\x1b[4m\x1b[5m\x1b[31mERR\x1b[0m".
  for (int attribute : attributeCodes) out = escapeCode(attribute) + out;
  return out + "\x1b[0m";
}

_MyFormatter::_MyFormatter(std::string datefmt, std::optional<std::string> prefix_format)
    : _prefix_format(prefix_format && !prefix_format->empty() ? *prefix_format : std::string(default_prefix_format)),
      datefmt_(std::move(datefmt)) {}

std::string _MyFormatter::format(const LogRecord& record) {
  std::string fmt = colored(_prefix_format, ansi::green) + " ";
  // Level 30 gets WRN, 40 and 50 get ERR, and 10 gets DBG; any other level, 20 included, has no
  // tag.
  switch (record.levelno) {
    case 30:
      fmt += colored("WRN", ansi::yellow, {ansi::blink}) + " ";
      break;
    case 40:
    case 50:
      fmt += colored("ERR", ansi::red, {ansi::blink, ansi::underline}) + " ";
      break;
    case 10:
      fmt += colored("DBG", ansi::cyan) + " ";
      break;
    default:
      break;
  }
  fmt += "%(message)s";
  // Kept so that formatString shows the pattern last used.
  fmt_ = std::move(fmt);
  std::string text = fillPlaceholders(fmt_, record, datefmt_);
  if (!record.exc_text.empty()) {
    // The trace always starts on a line of its own.
    if (text.empty() || text.back() != '\n') text += '\n';
    text += record.exc_text;
  }
  return text;
}

}  // namespace utils_base
