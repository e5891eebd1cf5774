#pragma once
// The log record and `_MyFormatter`, the one place that fixes the shape of a
// log line: a green prefix, a coloured level tag for some levels, the message,
// and the trace of an error on the following lines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace utils_base {

struct LogRecord {
  int levelno = 0;
  std::string name;      // the logger's name ("" for the root logger)
  std::string filename;  // base name of the source file of the logging call
  int lineno = 0;
  std::chrono::system_clock::time_point created;
  std::string message;
  std::string exc_text;  // trace of an error, empty when none
};

// `text` wrapped in ANSI codes: the colour's code first, then each attribute's
// code in front of it (the last attribute ends up first), then one reset.
// Unchanged when ANSI_COLORS_DISABLED is present, read at every call.
std::string colored(std::string_view text, int colorCode, std::initializer_list<int> attributeCodes = {});

namespace ansi {
inline constexpr int green = 32, yellow = 33, red = 31, cyan = 36, blink = 5, underline = 4;
}

class _MyFormatter {
 public:
  static constexpr std::string_view default_prefix_format =
      "[%(asctime)s.%(msecs)03d @%(filename)s:%(lineno)d:%(name)s] ";

  // An absent or empty prefix format selects the default one.
  explicit _MyFormatter(std::string datefmt = "", std::optional<std::string> prefix_format = std::nullopt);

  // The text for one record, without a final newline.
  std::string format(const LogRecord& record);

  const std::string& prefixFormat() const { return _prefix_format; }
  const std::string& formatString() const { return fmt_; }

 private:
  std::string _prefix_format;
  std::string datefmt_;
  std::string fmt_;
};

}  // namespace utils_base
