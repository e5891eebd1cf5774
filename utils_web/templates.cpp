#include "utils_web/templates.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <kainjow/mustache.hpp>

#include "utils_base/errors.hpp"

namespace utils_web {
namespace {

namespace mustache = kainjow::mustache;

// The kainjow value of a scalar.
mustache::data scalarData(const nlohmann::json& value) {
  switch (value.type()) {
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

// Fills `target` from `value`. kainjow's set() and push_back() copy what they
// are given, so containers are added empty and filled where they stand; a
// copy of each finished level again would cost more than the rendering.
void fillData(mustache::data& target, const nlohmann::json& value) {
  if (value.is_object()) {
    target = mustache::data{mustache::data::type::object};
    for (const auto& [key, item] : value.items()) {
      if (!item.is_structured()) {
        target.set(key, scalarData(item));
        continue;
      }
      target.set(key, mustache::data{});
      fillData(const_cast<mustache::data&>(*target.get(key)), item);
    }
  } else if (value.is_array()) {
    target = mustache::data{mustache::data::type::list};
    for (const auto& item : value) {
      if (!item.is_structured()) {
        target.push_back(scalarData(item));
        continue;
      }
      target.push_back(mustache::data{});
      fillData(const_cast<mustache::data&>(target.list_value().back()), item);
    }
  } else {
    target = scalarData(value);
  }
}

}  // namespace

struct TemplateCache::Parsed {
  explicit Parsed(const std::string& text) : view(text), size_hint(text.size()) {}
  mustache::mustache view;
  std::size_t size_hint;  // the largest page made so far, so the text grows once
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
  mustache::data data;
  fillData(data, values);
  std::string page;
  page.reserve(it->second->size_hint);
  it->second->view.render(data, [&page](const std::string& piece) { page += piece; });
  it->second->size_hint = std::max(it->second->size_hint, page.size());
  return page;
}

}  // namespace utils_web
