#pragma once
// A route pattern that must match the whole request path.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace utils_web {

struct PathGroups {
  std::vector<std::string> args;                // unnamed groups, in order
  std::map<std::string, std::string> kwargs;    // named groups
};

class RoutePattern {
 public:
  // Throws ValueError for a pattern that is not a valid regular expression.
  explicit RoutePattern(std::string pattern);
  ~RoutePattern();
  RoutePattern(RoutePattern&&) noexcept;
  RoutePattern& operator=(RoutePattern&&) noexcept;

  const std::string& text() const { return text_; }
  // True when the whole `path` matches; `groups` then holds the raw group texts.
  bool match(std::string_view path, PathGroups& groups) const;

 private:
  // The two shapes that routes built from names use, matched without a regex:
  // "A|A/" (exactly A or A/) and "P(?P<path>.*)$" (prefix P, rest as `path`).
  enum class Shape { Exact, Prefix, Regex };
  struct Compiled;
  std::string text_;
  Shape shape_ = Shape::Regex;
  std::string literal_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace utils_web
