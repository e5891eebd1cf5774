#pragma once
// Reading the support server's JSON answers: which content types count as
// JSON, which charset their bytes are in, and what "no answer" looks like.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv_daemon {

// True for "application/json..." and "application/<subtype>+json..."
// (compared in lower case; parameters may follow).
bool isJsonContentType(std::string_view contentType);

// The value of the content type's "charset" parameter (quotes removed), if any.
std::optional<std::string> charsetParameter(std::string_view contentType);

// The decoded answer, or none for a body of white space only or the JSON
// value null. Throws utils_base::ValueError, its text starting with `source`,
// for a missing or non-JSON content type, bytes not valid in their charset,
// or text that is not one JSON value.
std::optional<nlohmann::json> decodeJsonAnswer(const std::optional<std::string>& contentType,
                                               std::string_view body, const std::string& source);

}  // namespace kiv_daemon
