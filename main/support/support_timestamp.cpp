#include "main/support/support_timestamp.hpp"

#include <cmath>
#include <ctime>

#include "utils_base/errors.hpp"

namespace kiv_daemon {

std::int64_t timestampAt(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(moment.time_since_epoch()).count();
  // Floor division keeps the microseconds in 0..999999 also before 1970.
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t utcSeconds = static_cast<std::time_t>(seconds);
  std::tm fields{};
  if (gmtime_r(&utcSeconds, &fields) == nullptr) utils_base::throwSystemError("gmtime_r");
  // The UTC fields are taken as local time; the local rules decide DST.
  fields.tm_isdst = -1;
  tzset();
  const std::time_t asLocal = std::mktime(&fields);
  const double total = static_cast<double>(asLocal) + static_cast<double>(fraction) / 1e6;
  return static_cast<std::int64_t>(std::trunc(total * 1000.0));
}

std::int64_t _getTimestamp() { return timestampAt(std::chrono::system_clock::now()); }

}  // namespace kiv_daemon
