/*
 * Base64 on OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock. isWellFormed checks the shape, and
 * decodeWellFormed decodes and drops the bytes that come from padding. The canonical decoder
 * rejects any text that does not encode back to itself. The lenient decoder removes white space
 * first and throws on bad input.
 */
#include "utils_base/base64.hpp"

#include <openssl/evp.h>

#include "utils_base/errors.hpp"

namespace utils_base {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Groups of four alphabet characters, the last one ending in at most two "=".
bool isWellFormed(std::string_view text) {
  // Empty text passes this check and decodes to no bytes.
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // An "=" before the last two characters fails, because "=" is not in the alphabet.
  return text.substr(0, text.size() - padding).find_first_not_of(kAlphabet) == std::string_view::npos;
}

// EVP_DecodeBlock reads "=" as zero bits and counts their bytes: drop them.
std::string decodeWellFormed(std::string_view text) {
  // Every 4 characters give 3 bytes. For "QQ==" the buffer is 3 bytes, 3 are written, and dropping
  // 2 for padding leaves 1.
  std::string out(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(text),
                                      static_cast<int>(text.size()));
  if (written < 0) throw ValueError("invalid base64 data");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // The extra byte holds the NUL that EVP_EncodeBlock appends; its count leaves that NUL out. One
  // input byte gives (1+2)/3*4 = 4 characters in a 5-byte buffer.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytesOf(bytes),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64DecodeCanonical(std::string_view text) {
  if (!isWellFormed(text)) return std::nullopt;
  std::string bytes = decodeWellFormed(text);
  // Re-encoding catches unused bits that are set: "QR==" decodes to the same byte as "QQ==" but
  // encodes back as "QQ==", so it is rejected.
  if (base64Encode(bytes) != text) return std::nullopt;
  return bytes;
}

std::string base64DecodeLenient(std::string_view text) {
  std::string clean;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  // The length is checked after blanks are removed, so a bad length gets its own "incorrect
  // padding" message.
  if (clean.size() % 4 != 0) throw ValueError("invalid base64 data: incorrect padding");
  if (!isWellFormed(clean)) throw ValueError("invalid base64 data");
  return decodeWellFormed(clean);
}

}  // namespace utils_base
