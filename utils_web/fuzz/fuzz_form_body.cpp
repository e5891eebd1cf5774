// Form bodies as a client may send them: url-encoded and multipart/form-data,
// then the clean-up every argument goes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils_web/form_parser.hpp"
#include "utils_web/http_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the Content-Type; the rest: the body.
  std::size_t newline = input.find('\n');
  std::string_view content_type = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  utils_web::ArgumentList args = utils_web::parseBodyArguments(content_type, body);
  for (const auto& [name, value] : args) {
    try {
      std::string cleaned = utils_web::cleanArgument(name, value);
      if (cleaned.size() > value.size()) __builtin_trap();
    } catch (const utils_web::HTTPError&) {
    }
  }
  utils_web::parseUrlEncoded(input);
  utils_web::parseMultipart(input, "B");
  return 0;
}
