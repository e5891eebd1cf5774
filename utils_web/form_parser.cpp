/*
 * Turns query strings and request bodies into ordered (name, raw value) lists, and cleans a value
 * when a handler reads it. parseBodyArguments chooses a parser by media type. An urlencoded body
 * goes through parseUrlEncoded and percentDecode. A multipart/form-data body goes through
 * multipartBoundary and parseMultipart, and both of these read key=value parameters with
 * headerParams. Values stay as raw bytes until cleanArgument checks their UTF-8 and blanks control
 * characters, raising HTTPError 400 on invalid input.
 */
#include "utils_web/form_parser.hpp"

#include "utils_base/text_utils.hpp"
#include "utils_web/http_error.hpp"

namespace utils_web {
namespace {

// Returns -1 for a non-hex character, which makes percentDecode keep the whole "%" sequence
// unchanged.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return utils_base::kAsciiBlanks.find(c) != std::string_view::npos; }

using utils_base::equalsIgnoreCase;
using utils_base::trim;

// Parameters after the first ";" of a header value: key=value or key="quoted".
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  // Parsing starts after the first ';', so the media type before it is never read as a parameter.
  // Each pass reads one parameter and leaves pos on the ';' that ends it, or at npos.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && isBlank(value[pos])) ++pos;
    std::size_t eq = pos;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    // Keys are lowercased, so "Name" and "name" match alike. A key without '=' gets an empty
    // value, and an empty key is dropped.
    std::string key = utils_base::toLowerAscii(trim(value.substr(pos, eq - pos)));
    std::string val;
    pos = eq;
    if (eq < value.size() && value[eq] == '=') {
      pos = eq + 1;
      while (pos < value.size() && isBlank(value[pos])) ++pos;
      if (pos < value.size() && value[pos] == '"') {
        ++pos;
        while (pos < value.size() && value[pos] != '"') {
          // A backslash quotes the next character; browsers escape '"' and '\' this way.
          if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
          val += value[pos++];
        }
        if (pos < value.size()) ++pos;
        // Anything between the closing quote and the next ';' is ignored.
        pos = value.find(';', pos);
      } else {
        std::size_t end = value.find(';', pos);
        val = std::string(trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos)));
        pos = end;
      }
    } else if (eq >= value.size()) {
      pos = std::string_view::npos;
    }
    if (!key.empty()) params.emplace_back(std::move(key), std::move(val));
  }
  return params;
}

std::string_view mediaType(std::string_view content_type) {
  return trim(content_type.substr(0, content_type.find(';')));
}

}  // namespace

std::string percentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the '%', so a '%' among the last two characters stays. For
    // example, "%41+b" becomes "A b" with plus_as_space.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

ArgumentList parseUrlEncoded(std::string_view text) {
  ArgumentList args;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // A trailing '&' leaves the text empty, which ends the loop without adding an empty piece.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without '=' gets an empty value, while "=x" is kept with an empty name.
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    args.emplace_back(percentDecode(name, true), percentDecode(value, true));
  }
  return args;
}

std::optional<std::string> multipartBoundary(std::string_view content_type) {
  if (!equalsIgnoreCase(mediaType(content_type), "multipart/form-data")) return std::nullopt;
  for (auto& [key, value] : headerParams(content_type)) {
    // The first non-empty boundary parameter wins, and parameters are read only once the media
    // type matches, compared without regard to case.
    if (key == "boundary" && !value.empty()) return value;
  }
  return std::nullopt;
}

ArgumentList parseMultipart(std::string_view body, std::string_view boundary) {
  ArgumentList args;
  if (boundary.empty()) return args;
  const std::string delimiter = "--" + std::string(boundary);
  // The last "--boundary--" marks the end: any epilogue after it is dropped, and a body without it
  // yields no arguments.
  const std::size_t final_pos = body.rfind(delimiter + "--");
  if (final_pos == std::string_view::npos) return args;
  std::string_view data = body.substr(0, final_pos);
  const std::string separator = delimiter + "\r\n";
  std::size_t pos = 0;
  // The loop runs while pos <= size so that the text after the last separator is read once;
  // setting pos to size + 1 ends the loop. A body that opens with its delimiter leaves an empty
  // first part, which is skipped.
  while (pos <= data.size()) {
    std::size_t next = data.find(separator, pos);
    std::string_view part = data.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? data.size() + 1 : next + separator.size();
    if (part.empty()) continue;
    std::size_t eoh = part.find("\r\n\r\n");
    if (eoh == std::string_view::npos) continue;
    // Each part's content ends with the CRLF that belongs to the next delimiter.
    if (part.size() < eoh + 4 + 2 || part.substr(part.size() - 2) != "\r\n") continue;
    std::string_view headers = part.substr(0, eoh);
    std::optional<std::string> disposition;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // If a part carries several Content-Disposition lines, the last one counts.
      if (equalsIgnoreCase(trim(line.substr(0, colon)), "content-disposition")) disposition = std::string(trim(line.substr(colon + 1)));
    }
    if (!disposition || !equalsIgnoreCase(mediaType(*disposition), "form-data")) continue;
    std::optional<std::string> name;
    bool is_file = false;
    for (auto& [key, value] : headerParams(*disposition)) {
      if (key == "name") name = value;
      if (key == "filename") is_file = true;
    }
    // A part with a filename parameter is skipped even when it has a name, and so is a part
    // without a name.
    if (!name || is_file) continue;
    args.emplace_back(*name, std::string(part.substr(eoh + 4, part.size() - eoh - 4 - 2)));
  }
  return args;
}

ArgumentList parseBodyArguments(std::string_view content_type, std::string_view body) {
  std::string_view type = mediaType(content_type);
  if (equalsIgnoreCase(type, "application/x-www-form-urlencoded")) return parseUrlEncoded(body);
  if (auto boundary = multipartBoundary(content_type)) return parseMultipart(body, *boundary);
  return {};
}

std::string cleanArgument(std::string_view name, std::string_view raw) {
  // UTF-8 is checked on the raw bytes, before any character is replaced.
  if (!utils_base::isValidUtf8(raw)) throw HTTPError(400, "Invalid unicode in " + std::string(name));
  std::string value(raw);
  for (char& c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes 9 to 13 (tab, LF, VT, FF, CR) are kept. Every other byte below 32 becomes a space, so
    // the trim that follows also removes those at either end.
    if (u <= 8 || (u >= 14 && u <= 31)) c = ' ';
  }
  return std::string(trim(value));
}

}  // namespace utils_web
