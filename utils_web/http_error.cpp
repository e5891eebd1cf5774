/*
 * Builds the HTTP error exception, whose base message is "HTTP <status>" followed by ": <log
 * message>" when one is given. Also maps status codes to reason phrases.
 */
#include "utils_web/http_error.hpp"

namespace utils_web {

HTTPError::HTTPError(int status, std::string log_message)
    : utils_base::RuntimeError("HTTP " + std::to_string(status) + (log_message.empty() ? "" : ": " + log_message)),
      status_(status),
      log_message_(std::move(log_message)) {}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any status not listed above, such as 418, gives "Unknown".
    default: return "Unknown";
  }
}

}  // namespace utils_web
