#pragma once
// JSON text in the support server's wire form: one line, ", " between
// members and items, ": " after a member's name, members in their order.
#include <string>

#include <nlohmann/json.hpp>

namespace kiv_daemon {

// With `asciiOnly`, every character outside printable ASCII is written as a
// "\u" escape with four lower-case hex digits (a surrogate pair beyond
// U+FFFF), so the text is pure ASCII; without it, non-ASCII characters stay
// as UTF-8 (for log lines). Throws utils_base::ValueError for a text that is
// not UTF-8.
std::string dumpJsonLine(const nlohmann::ordered_json& value, bool asciiOnly = true);
std::string dumpJsonLine(const nlohmann::json& value, bool asciiOnly = true);

}  // namespace kiv_daemon
