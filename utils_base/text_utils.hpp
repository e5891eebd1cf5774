#pragma once
// Text forms shared by the subsystems.
#include <cstddef>
#include <string>
#include <string_view>

namespace utils_base {

// Shortest text that reads back as the same double: "2.0", "2.5", "1e+16",
// "1e-05" (exponent form below 1e-4 and from 1e16 on), "nan", "inf", "-inf".
std::string floatRepr(double value);

// The blanks of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiBlanks = " \t\n\r\v\f";

// `text` without the characters of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = kAsciiBlanks);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// `text` with the ASCII letters in lower case; other bytes unchanged.
std::string toLowerAscii(std::string_view text);

// `text` as exactly one shell word: single quotes, each embedded ' as '\''.
std::string shellQuote(std::string_view text);

// The folder part of a path, as Python's os.path.dirname gives it: everything
// before the last "/", trailing "/" removed unless only "/" remains
// (a/b/c.txt -> a/b; /c.txt -> /; c.txt -> ""; a/b/ -> a/b).
std::string dirname(const std::string& path);

// `text` with "\r\n" and a lone "\r" turned into "\n", as text files are read.
std::string normalizeLineEnds(std::string_view text);

// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// `text` made safe for one log line: the ASCII control characters (U+0000 to
// U+001F and U+007F) become backslash escapes (\n, \r, \t, \xNN), so text taken from a
// request or a file cannot start a record of its own or send terminal codes.
// Everything else, backslashes and UTF-8 included, is kept as it is.
std::string escapeControlChars(std::string_view text);

// How much of one value taken from outside a log line shows: a request can
// carry a megabyte in a field, and the log must not grow by more than it got.
inline constexpr std::size_t kLogValueBytes = 1024;
// A whole message text built elsewhere (an error's text, which may carry such
// values already shortened) shows this much.
inline constexpr std::size_t kLogTextBytes = 4 * kLogValueBytes;

// `text` itself when it holds at most `max_bytes`; otherwise its first
// `max_bytes` (cut back to the start of a UTF-8 character) followed by
// "... (N bytes)", N the length of the whole `text`.
std::string shortenText(std::string_view text, std::size_t max_bytes);

// A value from outside (a request field, a path, a file name) as a log line
// shows it: shortened to `max_bytes`, then its control characters escaped.
std::string logValue(std::string_view text, std::size_t max_bytes = kLogValueBytes);

}  // namespace utils_base
