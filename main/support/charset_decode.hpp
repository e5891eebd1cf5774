#pragma once
// Text of answer bodies in the character sets a JSON answer may come in.
#include <optional>
#include <string>
#include <string_view>

namespace kiv_daemon {

// The decoder's canonical name for a charset label ("UTF-8", "utf_16le",
// "ISO-8859-1", "us-ascii" ...), or none for a charset this code cannot
// decode. Known: UTF-8 (and "utf-8-sig"), ASCII, Latin-1, UTF-16 and UTF-32
// with or without a byte order.
std::optional<std::string> knownCharset(std::string_view label);

// The charset of a JSON text that names none, from its byte-order mark or
// from where its first four bytes hold zeros (RFC 4627, section 3); "utf-8"
// when neither tells.
std::string detectJsonCharset(std::string_view bytes);

// `bytes` in the charset `canonical` (a knownCharset name) as UTF-8. "utf-16"
// and "utf-32" take their byte order from a leading mark, which they drop,
// and read little-endian without one. Throws utils_base::ValueError for
// bytes that are not valid in that charset.
std::string decodeToUtf8(std::string_view bytes, const std::string& canonical);

}  // namespace kiv_daemon
