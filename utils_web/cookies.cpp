/*
 * Parses Cookie headers, builds Set-Cookie lines, and signs and verifies cookie values with
 * HMAC-SHA256. createSignedValue and decodeSignedValue both use signingInput and hmacHex, so both
 * compute the MAC over the same text. A signed value therefore verifies only under the same secret
 * and cookie name. decodeSignedValue checks the shape, version and signature before it parses the
 * timestamp or decodes the value. parseCookieHeader unquotes values through unquoteCookie, and
 * setCookieLine refuses any name that fails isCookieName.
 */
#include "utils_web/cookies.hpp"

#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils_base/base64.hpp"
#include "utils_base/digest.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/http_date.hpp"

namespace utils_web {
namespace {

// Cookie pieces are trimmed of spaces and tabs only.
constexpr std::string_view kCookieBlanks = " \t";

std::string unquoteCookie(std::string_view value) {
  // Only a value at least two long that both starts and ends with '"' is unquoted; a lone '"' or
  // an unbalanced quote is returned as it came.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash in the last position has nothing to escape and is kept as a plain character.
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    if (i + 3 < value.size() && isOctal(value[i + 1]) && isOctal(value[i + 2]) && isOctal(value[i + 3])) {
      // For example, \101 gives 1*64 + 0*8 + 1 = 65, which is 'A'. The & 0xff keeps \777 (511)
      // within one byte, so it becomes 255.
      out += static_cast<char>(((value[i + 1] - '0') * 64 + (value[i + 2] - '0') * 8 + (value[i + 3] - '0')) & 0xff);
      i += 3;
    } else {
      out += value[++i];
    }
  }
  return out;
}

std::string hmacHex(std::string_view secret, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  // SHA-256 yields a 32-byte digest, which toHex writes as 64 characters; EVP_MAX_MD_SIZE only
  // bounds the buffer.
  return utils_base::toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The signed text: the name goes in with its length so that no choice of name
// and value can produce another pair's input.
std::string signingInput(std::string_view name, std::string_view timestamp, std::string_view encoded_value) {
  // For example, name "sid", timestamp "100" and value "eA==" give the input "2|3:sid|100|eA==".
  std::string input = "2|" + std::to_string(name.size()) + ":";
  input.append(name).append("|").append(timestamp).append("|").append(encoded_value);
  return input;
}

bool allDigits(std::string_view s) {
  // An empty timestamp field is rejected, so "2||v|sig" fails.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> cookies;
  while (true) {
    std::size_t semi = header.find(';');
    std::string_view chunk = header.substr(0, semi);
    std::size_t eq = chunk.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view{} : chunk.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? chunk : chunk.substr(eq + 1);
    key = utils_base::trim(key, kCookieBlanks);
    value = utils_base::trim(value, kCookieBlanks);
    // A piece that trims to neither name nor value is dropped, such as the gap in "a=1;;b=2". A
    // bare "b" is kept with the empty name.
    if (!key.empty() || !value.empty()) cookies.emplace_back(std::string(key), unquoteCookie(value));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return cookies;
}

std::string createSignedValue(std::string_view secret, std::string_view name, std::string_view value,
                              std::int64_t timestamp) {
  const std::string ts = std::to_string(timestamp);
  const std::string encoded = utils_base::base64Encode(value);
  return "2|" + ts + "|" + encoded + "|" + hmacHex(secret, signingInput(name, ts, encoded));
}

std::optional<std::string> decodeSignedValue(std::string_view secret, std::string_view name,
                                             std::string_view signed_value, std::int64_t now, int max_age_days) {
  std::string_view fields[4];
  std::string_view rest = signed_value;
  for (int i = 0; i < 4; ++i) {
    std::size_t bar = rest.find('|');
    // The first three fields must each end at a '|' and the fourth must contain none. So "2|1|x"
    // and "2|1|x|s|t" both fail.
    if ((i < 3) == (bar == std::string_view::npos)) return std::nullopt;
    fields[i] = rest.substr(0, bar);
    if (bar != std::string_view::npos) rest.remove_prefix(bar + 1);
  }
  const auto [version, ts_text, encoded, signature] = fields;
  // At most 18 digits keeps the number below the largest int64, which has 19 digits, so from_chars
  // cannot overflow.
  if (version != "2" || !allDigits(ts_text) || ts_text.size() > 18) return std::nullopt;
  // The MAC is recomputed over the fields exactly as received, so a changed timestamp or value,
  // another name, or another secret gives a different expected string.
  const std::string expected = hmacHex(secret, signingInput(name, ts_text, encoded));
  if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  std::int64_t timestamp = 0;
  std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), timestamp);
  // For example, with max_age_days 31 and now 3000000, the cutoff is 3000000 - 2678400 = 321600,
  // so a timestamp of 321599 is refused.
  if (timestamp < now - static_cast<std::int64_t>(max_age_days) * 86400) return std::nullopt;
  return utils_base::base64DecodeCanonical(encoded);
}

bool isCookieName(std::string_view name) {
  // A token: visible ASCII without separators, so that the name can neither end
  // the header line nor add attributes of its own.
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty()) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // A byte at or below 0x20 (control characters and space) is rejected, and so is one at or
    // above 0x7f (DEL and non-ASCII).
    if (byte <= 0x20 || byte >= 0x7f || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string setCookieLine(std::string_view name, std::string_view value, std::int64_t expires) {
  if (!isCookieName(name)) throw utils_base::ValueError("unsafe cookie name " + utils_base::escapeControlChars(name));
  std::string line(name);
  line.append("=").append(value).append("; expires=").append(httpDate(expires));
  // These fixed attributes send the cookie on every path, hide it from scripts and withhold it on
  // cross-site requests.
  line.append("; Path=/; HttpOnly; SameSite=Strict");
  return line;
}

}  // namespace utils_web
