// The Cookie request header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils_web/cookies.hpp"

// Each fuzz input is viewed in place as the raw header text, without copying it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : utils_web::parseCookieHeader(header)) {
    // A name and value that together are longer than the whole header trap the fuzzer.
    if (name.size() + value.size() > header.size()) __builtin_trap();
  }
  return 0;
}
