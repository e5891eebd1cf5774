#pragma once
// Mustache templates loaded from one folder, each parsed once and kept.
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace utils_web {

class TemplateCache {
 public:
  TemplateCache();
  ~TemplateCache();
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  // Renders `folder`/`name` with `values` (see MainHandler::render for the
  // mapping of JSON kinds). Throws std::system_error for a file that cannot be
  // read, RuntimeError for a template that does not parse.
  std::string render(const std::string& folder, const std::string& name, const nlohmann::json& values);

 private:
  struct Parsed;
  std::map<std::string, std::unique_ptr<Parsed>> cache_;
};

}  // namespace utils_web
