// The signed-cookie check on values a client controls: never a crash, and
// nothing but a value we signed ever verifies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils_base/base64.hpp"
#include "utils_web/cookies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t now = 1'700'000'000;
  auto decoded = utils_web::decodeSignedValue("fuzz-secret", "username", input, now, 31);
  if (decoded) {
    // Only a value signed under this secret may pass; re-signing it at its own
    // time must give back the very same text.
    std::string_view rest = input.substr(2);
    std::int64_t ts = std::stoll(std::string(rest.substr(0, rest.find('|'))));
    if (utils_web::createSignedValue("fuzz-secret", "username", *decoded, ts) != input) __builtin_trap();
  }
  // Round trip of arbitrary values.
  const std::string signed_value = utils_web::createSignedValue("fuzz-secret", "n", input, now);
  auto back = utils_web::decodeSignedValue("fuzz-secret", "n", signed_value, now, 31);
  if (!back || *back != input) __builtin_trap();
  if (utils_web::decodeSignedValue("other", "n", signed_value, now, 31)) __builtin_trap();
  utils_base::base64DecodeCanonical(input);
  return 0;
}
