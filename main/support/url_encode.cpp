/*
 * Percent-encodes every byte outside the unreserved set, building the result in one pass.
 */
#include "main/support/url_encode.hpp"

namespace kiv_daemon {

std::string urlEncode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output bytes per input byte, so no reallocation happens.
  out.reserve(value.size() * 3);
  // Bytes are read as unsigned char, so that values of 0x80 and up index hex correctly. For
  // example, 0xC3 gives "C" then "3".
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace kiv_daemon
