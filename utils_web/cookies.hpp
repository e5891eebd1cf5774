#pragma once
// Cookie header parsing, Set-Cookie lines and HMAC-SHA256 signed cookie values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils_web {

// "a=1; b=\"x y\"" -> (a,1) (b,x y): pieces split at ";", blanks trimmed,
// double-quoted values unquoted (with \" \\ and \ooo escapes); a piece without
// "=" has the empty name.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header);

// Timestamps are seconds since the epoch.

// The signed form of `value` for the cookie `name`:
// "2|<timestamp>|<base64 value>|<hex HMAC-SHA256 over name, timestamp and value>".
std::string createSignedValue(std::string_view secret, std::string_view name, std::string_view value,
                              std::int64_t timestamp);

// The value when `signed_value` is a well-formed signed value for `name` under
// `secret` and not older than `max_age_days` at `now`; nullopt otherwise. A
// value dated after `now` counts: a host whose clock was stepped back (a board
// without a battery-backed clock, set right after boot) must not log every
// technician out. Signatures compare in constant time.
std::optional<std::string> decodeSignedValue(std::string_view secret, std::string_view name,
                                             std::string_view signed_value, std::int64_t now, int max_age_days);

// True for a cookie name that is a token: printable ASCII without blanks or
// any of ()<>@,;:\"/[]?={}.
bool isCookieName(std::string_view name);

// A Set-Cookie value: name=value; expires=<HTTP date>; Path=/; HttpOnly; SameSite=Strict.
// ValueError when `name` is not a cookie name.
std::string setCookieLine(std::string_view name, std::string_view value, std::int64_t expires);

}  // namespace utils_web
