/*
 * Keeps the application's name, cookie secret and template folder by value, plus a pointer to its
 * limits. Handlers render pages through the context's own template cache.
 */
#include "utils_web/handler_context.hpp"

#include "utils_base/errors.hpp"

namespace utils_web {

HandlerContext::HandlerContext(std::string appname, std::string cookie_secret, std::string template_folder,
                               const ConnectionLimits& limits)
    : appname_(std::move(appname)),
      cookie_secret_(std::move(cookie_secret)),
      template_folder_(std::move(template_folder)),
      limits_(&limits) {}

const std::string& HandlerContext::cookieSecret() const {
  // An empty secret counts as no secret, so signing and checking signed cookies both fail here.
  if (cookie_secret_.empty()) throw utils_base::ValueError("the cookie_secret setting is required for signed cookies");
  return cookie_secret_;
}

std::string HandlerContext::render(const std::string& name, const nlohmann::json& values) {
  return templates_.render(template_folder_, name, values);
}

}  // namespace utils_web
