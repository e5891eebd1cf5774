/*
 * Implements the per-request handler. Query, form-body and cookie arguments are parsed on first
 * use and cached in mutable members, so the const getters can fill those caches. The answer builds
 * up in ResponseState. Writing, rendering, redirecting and adding cookies refuse once the response
 * is finished, while set_status, set_header and send_error do not check. Signed cookies take their
 * secret from the context, which throws when none is set.
 */
#include "utils_web/request_handler.hpp"

#include <algorithm>
#include <chrono>

#include "utils_base/text_utils.hpp"
#include "utils_web/application.hpp"
#include "utils_web/cookies.hpp"
#include "utils_web/form_parser.hpp"

namespace utils_web {
namespace {

using utils_base::equalsIgnoreCase;

std::optional<std::string> lastValue(const ArgumentList& args, std::string_view name) {
  // Scanning from the back makes a repeated name yield its last value: "a=1&a=2" gives "2".
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::int64_t nowSeconds() {
  // Wall-clock seconds, used as the time base for both signing cookies and cookie expiry.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

HTTPError missingArgument(std::string_view name) {
  // The log message names the argument; the client sees only the standard 400 page.
  return HTTPError(400, "Missing argument " + std::string(name));
}

}  // namespace

ResponseState ResponseState::error(int status, bool head_only) {
  // The page is marked finished, and its headers replace any that were set earlier.
  return {.status = status,
          .headers = {{"Content-Type", "text/html; charset=UTF-8"}},
          .body = errorPage(status),
          .file = {},
          .head_only = head_only,
          .finished = true};
}

std::optional<std::string> RequestInfo::header(std::string_view name) const {
  // The first match wins here, unlike arguments and cookies, where the last one wins.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

MainHandler::MainHandler(HandlerContext& context, RequestInfo request, std::vector<std::string> path_args,
                         std::map<std::string, std::string> path_kwargs)
    : context_(&context),
      request_(std::move(request)),
      path_args_(std::move(path_args)),
      path_kwargs_(std::move(path_kwargs)) {}

// ---- arguments ----

namespace {

struct ArgumentSources {
  const ArgumentList* query;
  const ArgumentList* body;
};

std::optional<std::string> findRaw(ArgumentSources sources, std::string_view name) {
  // The body's fields come after the query's, so a name in both takes the body's value.
  if (sources.body) {
    if (auto v = lastValue(*sources.body, name)) return v;
  }
  // Either source may be null, which limits the lookup to the other one.
  if (sources.query) return lastValue(*sources.query, name);
  return std::nullopt;
}

}  // namespace

// Expands into three overloads per getter: one that throws, one with a default and one returning
// nullopt. Only found values go through cleanArgument; a default is returned as given.
#define UTILS_WEB_ARGUMENT_GETTERS(getter, query_source, body_source)                                         \
  std::string MainHandler::getter(std::string_view name) const {                                              \
    auto raw = findRaw({query_source, body_source}, name);                                                    \
    if (!raw) throw missingArgument(name);                                                                    \
    return cleanArgument(name, *raw);                                                                         \
  }                                                                                                           \
  std::string MainHandler::getter(std::string_view name, std::string_view default_value) const {              \
    auto raw = findRaw({query_source, body_source}, name);                                                    \
    return raw ? cleanArgument(name, *raw) : std::string(default_value);                                      \
  }                                                                                                           \
  std::optional<std::string> MainHandler::getter(std::string_view name, std::nullopt_t) const {               \
    auto raw = findRaw({query_source, body_source}, name);                                                    \
    if (!raw) return std::nullopt;                                                                            \
    return cleanArgument(name, *raw);                                                                         \
  }

namespace {
const ArgumentList& parsedQuery(std::optional<ArgumentList>& cache, const RequestInfo& request) {
  // Parsed at most once per handler; later calls reuse the cache.
  if (!cache) cache = parseUrlEncoded(request.query);
  return *cache;
}
const ArgumentList& parsedBody(std::optional<ArgumentList>& cache, const RequestInfo& request) {
  // A request with no Content-Type header hands "" to the body parser.
  if (!cache) cache = parseBodyArguments(request.header("Content-Type").value_or(""), request.body);
  return *cache;
}
}  // namespace

// Both source expressions are evaluated on each call, so get_argument parses the query and the
// body even when only one holds the name.
UTILS_WEB_ARGUMENT_GETTERS(get_argument, &parsedQuery(query_args_, request_), &parsedBody(body_args_, request_))
UTILS_WEB_ARGUMENT_GETTERS(get_body_argument, nullptr, &parsedBody(body_args_, request_))
UTILS_WEB_ARGUMENT_GETTERS(get_query_argument, &parsedQuery(query_args_, request_), nullptr)
#undef UTILS_WEB_ARGUMENT_GETTERS

// ---- cookies ----

std::optional<std::string> MainHandler::get_cookie(std::string_view name) const {
  if (!cookies_) {
    cookies_.emplace();
    // Every Cookie header is merged in arrival order, so a name that appears twice yields its last
    // value.
    for (const auto& [key, value] : request_.headers) {
      if (!equalsIgnoreCase(key, "Cookie")) continue;
      for (auto& cookie : parseCookieHeader(value)) cookies_->push_back(std::move(cookie));
    }
  }
  return lastValue(*cookies_, name);
}

std::optional<std::string> MainHandler::get_signed_cookie(std::string_view name, int max_age_days) const {
  std::optional<std::string> raw = get_cookie(name);
  if (!raw) return std::nullopt;
  const std::string& secret = context_->cookieSecret();
  // The name goes into the check as well, since signing covers name, value and time.
  return decodeSignedValue(secret, name, *raw, nowSeconds(), max_age_days);
}

void MainHandler::set_signed_cookie(std::string_view name, std::string_view value, int expires_days) {
  const std::string& secret = context_->cookieSecret();
  const std::int64_t now = nowSeconds();
  // The expiry is computed in 64 bits; 30 days gives now + 2,592,000.
  addSetCookie(setCookieLine(name, createSignedValue(secret, name, value, now),
                             now + static_cast<std::int64_t>(expires_days) * 86400));
}

void MainHandler::clear_cookie(std::string_view name) {
  // An expiry a year (31,536,000 s) in the past makes the client drop the cookie.
  addSetCookie(setCookieLine(name, "", nowSeconds() - 365 * 86400));
}

void MainHandler::addSetCookie(std::string line) {
  // Once the response is finished, its headers are final.
  ensureNotFinished();
  response_.headers.emplace_back("Set-Cookie", std::move(line));
}

// ---- the response ----

void MainHandler::ensureNotFinished() const {
  if (response_.finished) throw utils_base::RuntimeError("the response is finished already");
}

void MainHandler::set_status(int status) {
  // Only three-digit codes pass; 99 and 1000 throw.
  if (status < 100 || status > 999) throw utils_base::ValueError("invalid HTTP status " + std::to_string(status));
  response_.status = status;
}

void MainHandler::set_header(std::string_view name, std::string_view value) {
  // CR, LF or NUL in a header would let the text start a header or a response of its own.
  if (name.empty() || name.find_first_of("\r\n:\0 ", 0, 5) != std::string_view::npos ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw utils_base::ValueError("unsafe header " + std::string(name));
  }
  auto& headers = response_.headers;
  // Every header with the same name, compared case-insensitively, goes first, so "content-type"
  // replaces "Content-Type".
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::string(value));
}

void MainHandler::write(std::string_view text) {
  ensureNotFinished();
  response_.body.append(text);
}

void MainHandler::writeJson(const nlohmann::json& value) {
  ensureNotFinished();
  // Replaces any Content-Type set before.
  set_header("Content-Type", "application/json; charset=UTF-8");
  response_.body.append(value.dump());
}

void MainHandler::render(const std::string& template_name, nlohmann::json values) {
  ensureNotFinished();
  if (!values.is_object()) throw utils_base::ValueError("template values must be an object");
  // Overwrites any caller value that is also called appname.
  values["appname"] = context_->appname();
  std::string html = context_->render(template_name, values);
  response_.body.append(html);
  finish();
}

void MainHandler::redirect(std::string_view url) {
  ensureNotFinished();
  set_header("Location", url);
  // The status is set directly, so it does not pass through set_status's range check.
  response_.status = 302;
  finish();
}

void MainHandler::finish() {
  ensureNotFinished();
  response_.finished = true;
}

// Replaces the whole response, including earlier headers, cookies and the finished flag, and does
// so even after finish. For HEAD only the headers are sent.
void MainHandler::send_error(int status) { response_ = ResponseState::error(status, request_.method == "HEAD"); }

}  // namespace utils_web
