/*
 * Splits Transfer-Encoding field values into trimmed codings and picks the status to refuse the
 * request with, or 0 when the codings are exactly "chunked".
 */
#include "utils_web/transfer_coding.hpp"

#include <algorithm>
#include <string>

#include "utils_base/text_utils.hpp"

namespace utils_web {
namespace {

bool isChunked(std::string_view coding) { return utils_base::equalsIgnoreCase(coding, "chunked"); }

}  // namespace

int transferCodingFault(const std::vector<std::string_view>& field_values) {
  // A field that is present but empty yields no codings at all, and so 400 below.
  if (field_values.empty()) return 0;
  std::vector<std::string_view> codings;
  for (std::string_view value : field_values) {
    while (true) {
      const std::size_t comma = value.find(',');
      // List elements may be empty. A coding with parameters is never
      // "chunked", which takes none.
      const std::string_view element = utils_base::trim(value.substr(0, comma), " \t");
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // "chunked" must be the last coding: "gzip" alone or "chunked, gzip" gives 400.
  if (codings.empty() || !isChunked(codings.back())) return 400;
  const auto chunked_count = std::count_if(codings.begin(), codings.end(), isChunked);
  // "chunked, chunked" gives 400.
  if (chunked_count > 1) return 400;
  // "gzip, chunked" gives 501.
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace utils_web
