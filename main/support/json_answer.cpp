/*
 * Decides whether a content type names JSON, finds the charset its bytes use, and turns an answer
 * body into one JSON value. decodeJsonAnswer checks the type with isJsonContentType and takes the
 * charset from charsetParameter when knownCharset accepts it. Failing that, it uses UTF-8 for
 * plain application/json and otherwise detectJsonCharset's guess from the bytes. It then decodes
 * to UTF-8, trims and parses. A blank body or null yields no value, and every other failure
 * becomes a ValueError that starts with the source.
 */
#include "main/support/json_answer.hpp"

#include <algorithm>
#include <cctype>

#include "main/support/charset_decode.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

namespace {

bool isSubtypeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' || c == '-';
}

}  // namespace

bool isJsonContentType(std::string_view contentType) {
  const std::string lower = utils_base::toLowerAscii(contentType);
  constexpr std::string_view kPrefix = "application/";
  if (!std::string_view(lower).starts_with(kPrefix)) return false;
  const std::string_view rest = std::string_view(lower).substr(kPrefix.size());
  // Any subtype beginning with "json" passes, with or without parameters after it.
  if (rest.starts_with("json")) return true;
  // A subtype of at least one character, then "+json".
  for (std::size_t pos = 1; pos < rest.size() && isSubtypeChar(rest[pos - 1]); ++pos) {
    // The scan stops at the first character that cannot be in a subtype. For "vnd.api+json", pos 7
    // finds '+' followed by "json", so the type passes.
    if (rest[pos] == '+' && rest.substr(pos + 1).starts_with("json")) return true;
  }
  return false;
}

std::optional<std::string> charsetParameter(std::string_view contentType) {
  std::size_t start = contentType.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = contentType.find(';', start + 1);
    // When no later ';' exists, npos as the length takes the rest. For "text/plain; charset=utf-8"
    // the parameter is " charset=utf-8".
    const std::string_view parameter = contentType.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    if (const auto equals = parameter.find('='); equals != std::string_view::npos) {
      // The name is trimmed and compared in lower case. The first charset parameter wins, and its
      // value keeps its case.
      if (utils_base::toLowerAscii(utils_base::trim(parameter.substr(0, equals))) == "charset") {
        std::string_view value = utils_base::trim(parameter.substr(equals + 1));
        // Quotes go only when the value both starts and ends with one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    start = end;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> decodeJsonAnswer(const std::optional<std::string>& contentType,
                                               std::string_view body, const std::string& source) {
  if (!contentType || !isJsonContentType(*contentType)) {
    throw utils_base::ValueError(source + ": content type \"" + contentType.value_or("") +
                                 "\" is not JSON");
  }
  std::optional<std::string> charset;
  // A charset name that knownCharset does not accept counts as if none were given.
  if (const auto named = charsetParameter(*contentType)) charset = knownCharset(*named);
  if (!charset) {
    // Without a ';', find gives npos and the whole type is the media type.
    const std::string mediaType = utils_base::toLowerAscii(utils_base::trim(contentType->substr(0, contentType->find(';'))));
    charset = mediaType == "application/json" ? std::string("utf-8") : detectJsonCharset(body);
  }
  std::string text;
  try {
    text = decodeToUtf8(body, *charset);
  } catch (const utils_base::ValueError& error) {
    // Keeps the decoder's text but puts the source in front.
    throw utils_base::ValueError(source + ": " + error.what());
  }
  // Trimmed after decoding, so that a UTF-16 or UTF-32 body is not cut inside a character.
  const std::string_view trimmed = utils_base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(trimmed);
  } catch (const nlohmann::json::parse_error& error) {
    throw utils_base::ValueError(source + ": body is not JSON: " + error.what());
  }
  // A body holding only null is treated like a blank one.
  if (value.is_null()) return std::nullopt;
  return value;
}

}  // namespace kiv_daemon
