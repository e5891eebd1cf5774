#pragma once
// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils_web {

std::string httpDate(std::int64_t seconds_since_epoch);
// nullopt for anything that is not an IMF-fixdate.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace utils_web
