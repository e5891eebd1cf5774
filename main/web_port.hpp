#pragma once
// The web interface's listening port from __WEB_PORT.
#include <optional>
#include <string>

namespace kiv_daemon {

inline constexpr int kDefaultWebPort = 8010;

// 8010 when unset; otherwise a decimal whole number with optional sign and
// white space around it. ValueError for anything else, and for a number that
// is no TCP port (outside 0..65535).
int webPortFromEnvironment(const std::optional<std::string>& value);

}  // namespace kiv_daemon
