#include "utils_web/transfer_coding.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace utils_web {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isChunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  return coding.size() == kChunked.size() &&
         std::equal(coding.begin(), coding.end(), kChunked.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

int transferCodingFault(const std::vector<std::string_view>& field_values) {
  if (field_values.empty()) return 0;
  std::vector<std::string_view> codings;
  for (std::string_view value : field_values) {
    while (true) {
      const std::size_t comma = value.find(',');
      // List elements may be empty. A coding with parameters is never
      // "chunked", which takes none.
      const std::string_view element = trimBlanks(value.substr(0, comma));
      if (!element.empty()) codings.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !isChunked(codings.back())) return 400;
  const auto chunked_count = std::count_if(codings.begin(), codings.end(), isChunked);
  if (chunked_count > 1) return 400;
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace utils_web
