/*
 * Checks the timestamp functions by the expectations in their table. A timestamp is a moment's UTC
 * calendar fields read as if they were local time, in milliseconds. In Asia/Shanghai (8 hours
 * ahead) the stamp is 8 hours smaller. TimeZone switches the process's TZ for a test and restores
 * it after.
 */
#include "main/support/support_timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kiv_daemon {
namespace {

using namespace std::chrono;

// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // An empty saved_ means TZ was unset, which the destructor puts back with unsetenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(zone);
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library read TZ again; without it the old zone stays in effect.
    tzset();
  }
  void set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2024-01-02 03:04:05.678901 UTC and 2024-07-02 03:04:05.678901 UTC.
const system_clock::time_point kWinter = system_clock::time_point(microseconds(1704164645678901));
// 182 days later falls in New York's daylight saving time, where the offset is 4 hours, not 5.
const system_clock::time_point kSummer = kWinter + days(182);
// The microseconds truncated to milliseconds: .678901 becomes 678.
constexpr std::int64_t kWinterMs = 1704164645678;

TEST(Timestamp, UtcFieldsReadAsLocalTime) {
  struct Case {
    const char* zone;
    system_clock::time_point moment;
    std::int64_t expected;
  } cases[] = {
      {"UTC", kWinter, kWinterMs},
      {"Asia/Shanghai", kWinter, kWinterMs - 28'800'000},
      {"UTC-8", kWinter, kWinterMs - 28'800'000},  // POSIX sign: 8 hours ahead
      {"America/New_York", kWinter, kWinterMs + 18'000'000},
      {"America/New_York", kSummer, kWinterMs + 182LL * 86'400'000 + 14'400'000},  // daylight saving
  };
  // One guard restores TZ after the loop, while set() switches the zone for each case.
  TimeZone zone("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    zone.set(c.zone);
    EXPECT_EQ(timestampAt(c.moment), c.expected);
  }
}

TEST(Timestamp, NowUnderUtcIsTheClockInMilliseconds) {
  TimeZone zone("UTC");
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto stamp = _getTimestamp();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  zone.set("Asia/Shanghai");
  const auto shanghai = _getTimestamp();
  // The two calls are not simultaneous, so up to one second of drift is allowed on the 8-hour
  // difference.
  EXPECT_NEAR(static_cast<double>(stamp - shanghai), 28'800'000.0, 1000.0);
}

}  // namespace
}  // namespace kiv_daemon
