#pragma once
// Base64 (RFC 4648 alphabet, "=" padding) on OpenSSL's EVP block functions.
#include <optional>
#include <string>
#include <string_view>

namespace utils_base {

std::string base64Encode(std::string_view bytes);

// The bytes of `text` when it is exactly what base64Encode would write for
// them (padded, no blanks, unused bits zero); none for anything else.
std::optional<std::string> base64DecodeCanonical(std::string_view text);

// The bytes of `text`, ignoring blanks, tabs and line ends; unused bits of
// the last group may be set. ValueError "invalid base64 data: incorrect
// padding" when the length is not a multiple of 4, "invalid base64 data" for
// other characters or "=" anywhere but at the end.
std::string base64DecodeLenient(std::string_view text);

}  // namespace utils_base
