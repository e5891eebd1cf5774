#pragma once
// One-line JSON text: ", " between members and items, ": " after a member's
// name, members in their order, floats in their shortest form ("2.0",
// "1e+16", "NaN", "Infinity"). Digests of such texts and the support
// server's request bodies depend on this exact form.
#include <string>

#include <nlohmann/json.hpp>

namespace utils_base {

// With `asciiOnly`, every character outside printable ASCII is written as a
// "\u" escape with four lower-case hex digits (a surrogate pair beyond
// U+FFFF), so the text is pure ASCII; without it, characters from DEL on stay
// as they are (UTF-8). Control characters are escaped either way. Throws
// ValueError for a text that is not UTF-8 and for binary values.
std::string dumpJsonLine(const nlohmann::ordered_json& value, bool asciiOnly = true);
std::string dumpJsonLine(const nlohmann::json& value, bool asciiOnly = true);

}  // namespace utils_base
