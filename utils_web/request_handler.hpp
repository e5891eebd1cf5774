#pragma once
// The request handler object: one per GET or POST request on a handler route.
// A handler method reads the request through it and answers through it; the
// connection writes the answer once the handler method has returned.
#include <chrono>
#include <concepts>
#include <type_traits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "utils_web/handler_context.hpp"
#include "utils_web/http_error.hpp"
#include "utils_web/static_files.hpp"

namespace utils_web {

// What arrived: the request line split up, the headers and the whole body.
struct RequestInfo {
  std::string method;  // "GET", "POST", ...
  std::string uri;     // as received: path and query
  std::string path;    // uri without the query string, not percent-decoded
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string remote_ip;

  // Value of the first header of that name (case-insensitive), nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// What goes back. A handler method fills it through the MainHandler operations.
struct ResponseState {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;
  std::shared_ptr<FileDescriptor> file;  // body taken from this open file instead (large static files)
  bool head_only = false;                // HEAD: headers as for GET, no body
  bool finished = false;

  // The finished standard error page for `status`, labelled as HTML.
  static ResponseState error(int status, bool head_only);
};

class MainHandler {
 public:
  // `context` must outlive the handler (the application owns it).
  MainHandler(HandlerContext& context, RequestInfo request,
              std::vector<std::string> path_args = {},
              std::map<std::string, std::string> path_kwargs = {});
  MainHandler(const MainHandler&) = delete;
  MainHandler& operator=(const MainHandler&) = delete;

  const RequestInfo& request() const { return request_; }
  // The route's positional and named groups, percent-decoded.
  const std::vector<std::string>& path_args() const { return path_args_; }
  const std::map<std::string, std::string>& path_kwargs() const { return path_kwargs_; }

  // Arguments come from the query string and the form body (url-encoded or
  // multipart/form-data); a repeated name yields its last value. Values are
  // checked as UTF-8 (HTTPError 400 when invalid), control characters 0-8 and
  // 14-31 become blanks, white space at both ends is removed.
  // Without a default a missing argument throws HTTPError(400).
  std::string get_argument(std::string_view name) const;
  std::string get_argument(std::string_view name, std::string_view default_value) const;
  std::optional<std::string> get_argument(std::string_view name, std::nullopt_t) const;
  // The same, from the form body only.
  std::string get_body_argument(std::string_view name) const;
  std::string get_body_argument(std::string_view name, std::string_view default_value) const;
  std::optional<std::string> get_body_argument(std::string_view name, std::nullopt_t) const;
  // The same, from the query string only.
  std::string get_query_argument(std::string_view name) const;
  std::string get_query_argument(std::string_view name, std::string_view default_value) const;
  std::optional<std::string> get_query_argument(std::string_view name, std::nullopt_t) const;

  // Raw value of a request cookie, nullopt when absent.
  std::optional<std::string> get_cookie(std::string_view name) const;
  // The value of a cookie signed under the `cookie_secret` setting; nullopt when
  // missing, forged, older than `max_age_days` or dated in the future.
  std::optional<std::string> get_signed_cookie(std::string_view name, int max_age_days = 31) const;
  // Signs name, value and the current time with HMAC-SHA256 under `cookie_secret`;
  // written with Path=/, HttpOnly, SameSite=Strict and an expiry `expires_days` ahead.
  // Both throw ValueError for a name that is not a token (see isCookieName).
  void set_signed_cookie(std::string_view name, std::string_view value, int expires_days = 30);
  // Expires the cookie at once (Path=/).
  void clear_cookie(std::string_view name);

  void set_status(int status);
  int get_status() const { return response_.status; }
  // Replaces every header of that name.
  void set_header(std::string_view name, std::string_view value);
  // Appends to the body; a JSON value is written as its encoding with the
  // JSON content type. Throws RuntimeError once the response is finished.
  void write(std::string_view text);
  template <class Json>
    requires std::same_as<std::remove_cvref_t<Json>, nlohmann::json>
  void write(const Json& value) {
    writeJson(value);
  }
  // Renders `template_name` from the template folder with `values` (a JSON
  // object; `appname` is set to the application's name) and finishes.
  // Values: text is HTML-escaped by {{x}}; numbers render as their JSON text;
  // true/false and null drive sections; arrays are lists; objects nest.
  void render(const std::string& template_name, nlohmann::json values = nlohmann::json::object());
  // 302 to `url` and finish.
  void redirect(std::string_view url);
  // Ends the response; the connection sends it when the handler method returns.
  void finish();
  // Discards what was written and answers with the standard error page.
  void send_error(int status);
  bool finished() const { return response_.finished; }

  // Used by the connection and the static-file handler.
  ResponseState& response() { return response_; }

 private:
  void writeJson(const nlohmann::json& value);
  void ensureNotFinished() const;
  void addSetCookie(std::string line);

  HandlerContext* context_;
  RequestInfo request_;
  std::vector<std::string> path_args_;
  std::map<std::string, std::string> path_kwargs_;
  ResponseState response_;
  // Parsed on first use: (name, raw value) in arrival order.
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_args_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> body_args_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> cookies_;
};

using RequestHandler = MainHandler;

}  // namespace utils_web
