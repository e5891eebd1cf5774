/*
 * Converts between seconds since the epoch and IMF-fixdate text, working in UTC through gmtime_r
 * and timegm.
 */
#include "utils_web/http_date.hpp"

#include <ctime>

namespace utils_web {

std::string httpDate(std::int64_t seconds_since_epoch) {
  std::time_t t = static_cast<std::time_t>(seconds_since_epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buffer, n);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  // No longer text can be a fixdate, and the cap bounds the copy that strptime needs
  // NUL-terminated.
  if (text.size() > 64) return std::nullopt;
  std::string copy(text);
  std::tm tm{};
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date is rejected.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace utils_web
