#pragma once
// Digests of bytes as lower-case hexadecimal text (OpenSSL EVP).
#include <string>
#include <string_view>

namespace utils_base {

std::string md5Hex(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string toHex(std::string_view bytes);

}  // namespace utils_base
