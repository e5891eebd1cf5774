#pragma once
// What a request handler may use of the application that serves it: the
// application's name, the cookie-signing secret, its templates and its
// limits. Nothing else of the server or the application is reachable from a
// handler.
#include <string>

#include <nlohmann/json.hpp>

#include "utils_web/connection_limits.hpp"
#include "utils_web/templates.hpp"

namespace utils_web {

class HandlerContext {
 public:
  // `limits` must outlive the context (the application owns both).
  HandlerContext(std::string appname, std::string cookie_secret, std::string template_folder,
                 const ConnectionLimits& limits);
  HandlerContext(const HandlerContext&) = delete;
  HandlerContext& operator=(const HandlerContext&) = delete;

  // Every rendered page receives it as the value `appname`.
  const std::string& appname() const { return appname_; }
  // The secret of signed cookies; ValueError when the application has none.
  const std::string& cookieSecret() const;
  // Renders `name` from the template folder; see TemplateCache::render.
  std::string render(const std::string& name, const nlohmann::json& values);
  const ConnectionLimits& limits() const { return *limits_; }

 private:
  std::string appname_;
  std::string cookie_secret_;
  std::string template_folder_;
  TemplateCache templates_;
  const ConnectionLimits* limits_;
};

}  // namespace utils_web
