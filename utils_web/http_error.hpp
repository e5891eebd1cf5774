#pragma once
// The error a request handler throws to end a request with an HTTP status.
#include <string>

#include "utils_base/errors.hpp"

namespace utils_web {

// Ends the request with `status` and the framework's plain standard error page.
// `log_message` goes to the log only; the client never sees it.
class HTTPError : public utils_base::RuntimeError {
 public:
  explicit HTTPError(int status, std::string log_message = "");

  int status_code() const { return status_; }
  const std::string& log_message() const { return log_message_; }

 private:
  int status_;
  std::string log_message_;
};

// Thrown by a WebSocket send once the connection is closed or closing.
class WebSocketClosedError : public utils_base::RuntimeError {
 public:
  WebSocketClosedError() : utils_base::RuntimeError("WebSocket connection is closed") {}
};

// The standard reason phrase of an HTTP status ("Not Found"), "Unknown" when none.
const char* reasonPhrase(int status);

}  // namespace utils_web
