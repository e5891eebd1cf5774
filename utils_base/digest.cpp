/*
 * Hex digests through OpenSSL's EVP interface. digestHex runs init, update and final on a context
 * that a unique_ptr frees. toHex writes two lower-case digits per byte, high nibble first.
 */
#include "utils_base/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace utils_base {
namespace {

std::string digestHex(const EVP_MD* algorithm, std::string_view data) {
  // The unique_ptr frees the context on every path, including the throw below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_MAX_MD_SIZE fits any algorithm; length receives the real size: 16 bytes for MD5 and 32 for
  // SHA-256, giving 32 and 64 hex characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The chain stops at the first failing step; a context that could not be allocated also leads to
  // the throw.
  if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("digest computation failed");
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string toHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // For example, 0xa5 becomes "a" then "5".
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string md5Hex(std::string_view data) { return digestHex(EVP_md5(), data); }
std::string sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

}  // namespace utils_base
