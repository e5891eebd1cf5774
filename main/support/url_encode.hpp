#pragma once
#include <string>
#include <string_view>

namespace kiv_daemon {

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX"
// (upper-case hex), so a value stays one query value whatever it holds.
std::string urlEncode(std::string_view value);

}  // namespace kiv_daemon
