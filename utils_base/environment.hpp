#pragma once
#include <cstdlib>
#include <optional>
#include <string>

namespace utils_base {

// An environment variable's value, none when unset; a variable set to the
// empty text counts as set.
inline std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace utils_base
