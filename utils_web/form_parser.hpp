#pragma once
// Request arguments from query strings and form bodies. Everything here works
// on raw bytes; UTF-8 checks and clean-up happen when an argument is read.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils_web {

// (name, raw value) pairs in the order they appear.
using ArgumentList = std::vector<std::pair<std::string, std::string>>;

// %XX sequences decoded; a "%" not followed by two hex digits stays as it is.
// With `plus_as_space`, "+" becomes a blank (query strings and form bodies).
std::string percentDecode(std::string_view text, bool plus_as_space);

// "a=1&b=&c" -> (a,1) (b,"") (c,""): blank values kept, empty pieces skipped.
ArgumentList parseUrlEncoded(std::string_view text);

// The boundary parameter of a multipart/form-data Content-Type, quotes removed.
std::optional<std::string> multipartBoundary(std::string_view content_type);

// The plain fields of a multipart/form-data body; file parts and malformed
// parts are skipped, and a body without its final boundary yields nothing.
ArgumentList parseMultipart(std::string_view body, std::string_view boundary);

// The form fields of a body by its Content-Type; other types yield nothing.
ArgumentList parseBodyArguments(std::string_view content_type, std::string_view body);

// An argument value as handlers get it: HTTPError(400) for invalid UTF-8,
// control characters 0-8 and 14-31 as blanks, white space at both ends removed.
std::string cleanArgument(std::string_view name, std::string_view raw);

}  // namespace utils_web
