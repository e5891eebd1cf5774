#pragma once
// Failures of requests to the support server, told apart so that callers can
// react to a bad status differently from a broken transfer.
#include <string>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

// The transfer itself failed: no connection, TLS, time-out, too many
// redirects, a body cut short, a failed decoding. The text says what failed
// and for which URL; `curlCode` is libcurl's CURLcode.
class TransferError : public utils_base::RuntimeError {
 public:
  TransferError(int curlCode, const std::string& text)
      : utils_base::RuntimeError(text), curlCode(curlCode) {}
  int curlCode;
};

// The server answered with a status outside 200..299. The text shows the URL
// shortened (it may carry a value from a request) and the status always.
class HttpStatusError : public utils_base::RuntimeError {
 public:
  HttpStatusError(long status, const std::string& method, const std::string& url)
      : utils_base::RuntimeError(method + " " + utils_base::logValue(url) + " answered with status " +
                                 std::to_string(status)),
        status(status) {}
  long status;
};

}  // namespace kiv_daemon
