/*
 * Parses __WEB_PORT: trims the text, removes one sign, requires digits only, then parses the
 * number and checks its range.
 */
#include "main/web_port.hpp"

#include <charconv>
#include <string_view>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

int webPortFromEnvironment(const std::optional<std::string>& value) {
  if (!value) return kDefaultWebPort;
  std::string_view text = utils_base::trim(*value);
  // Only one sign is removed, so "--80" keeps a "-" that then fails the digit check.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    throw utils_base::ValueError("__WEB_PORT is not a whole number: '" + *value + "'");
  }
  // Digits beyond unsigned long long's range make from_chars report result_out_of_range, which the
  // check below turns into a ValueError.
  unsigned long long number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // "-0" passes because the number is 0; "-1" fails.
  if (ec != std::errc() || number > 65535 || (negative && number != 0)) {
    throw utils_base::ValueError("__WEB_PORT is not a TCP port: '" + *value + "'");
  }
  return static_cast<int>(number);
}

}  // namespace kiv_daemon
