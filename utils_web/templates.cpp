#include "utils_web/templates.hpp"

#include <fstream>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "utils_base/errors.hpp"

namespace utils_web {
namespace {

namespace mustache = kainjow::mustache;

mustache::data toData(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      mustache::data object{mustache::data::type::object};
      for (const auto& [key, item] : value.items()) object.set(key, toData(item));
      return object;
    }
    case nlohmann::json::value_t::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& item : value) list.push_back(toData(item));
      return list;
    }
    case nlohmann::json::value_t::string:
      return mustache::data(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return mustache::data(value.get<bool>());
    case nlohmann::json::value_t::null:
      return mustache::data(false);
    default:
      // Numbers: kainjow takes a bare number as a flag, so hand it over as text.
      return mustache::data(value.dump());
  }
}

}  // namespace

struct TemplateCache::Parsed {
  explicit Parsed(const std::string& text) : view(text) {}
  mustache::mustache view;
};

TemplateCache::TemplateCache() = default;
TemplateCache::~TemplateCache() = default;

std::string TemplateCache::render(const std::string& folder, const std::string& name, const nlohmann::json& values) {
  const std::string path = folder + "/" + name;
  auto it = cache_.find(path);
  if (it == cache_.end()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) utils_base::throwSystemError("read template " + path);
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = std::make_unique<Parsed>(text.str());
    if (!parsed->view.is_valid()) {
      throw utils_base::RuntimeError("template " + path + ": " + parsed->view.error_message());
    }
    it = cache_.emplace(path, std::move(parsed)).first;
  }
  return it->second->view.render(toData(values));
}

}  // namespace utils_web
