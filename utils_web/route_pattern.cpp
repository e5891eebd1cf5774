/*
 * Compiles a route pattern once and matches request paths against it as a whole. The constructor
 * recognizes the two literal shapes that generated routes use and stores only their text. Any
 * other pattern is rewritten to Boost.Regex named-group syntax, compiled, and scanned for its
 * group names, which `match` reads back by name.
 */
#include "utils_web/route_pattern.hpp"

#include <boost/regex.hpp>

#include "utils_base/errors.hpp"

namespace utils_web {
namespace {

// True when the text holds no regex metacharacter, so it can be compared literally.
bool isPlainText(std::string_view s) {
  return s.find_first_of(".^$*+?()[]{}|\\") == std::string_view::npos;
}

}  // namespace

struct RoutePattern::Compiled {
  boost::regex regex;
  std::vector<std::string> named;  // named groups in order of appearance
};

RoutePattern::RoutePattern(std::string pattern) : text_(std::move(pattern)) {
  std::string_view p = text_;
  if (std::size_t bar = p.find('|'); bar != std::string_view::npos) {
    std::string_view a = p.substr(0, bar), b = p.substr(bar + 1);
    // For example, "/login|/login/" becomes Exact with literal "/login"; any other use of a bar
    // falls through to the other shapes.
    if (isPlainText(a) && std::string(b) == std::string(a) + "/") {
      shape_ = Shape::Exact;
      literal_ = std::string(a);
      return;
    }
  }
  constexpr std::string_view kPathGroup = "(?P<path>.*)$";
  if (p.size() >= kPathGroup.size() && p.substr(p.size() - kPathGroup.size()) == kPathGroup &&
      isPlainText(p.substr(0, p.size() - kPathGroup.size()))) {
    shape_ = Shape::Prefix;
    literal_ = std::string(p.substr(0, p.size() - kPathGroup.size()));
    return;
  }
  compiled_ = std::make_unique<Compiled>();
  // Boost.Regex spells named groups "(?<name>"; routes are written "(?P<name>".
  std::string perl = text_;
  // Erases the 'P' after "(?", so "(?P<path>" becomes "(?<path>".
  for (std::size_t pos = 0; (pos = perl.find("(?P<", pos)) != std::string::npos;) perl.erase(pos + 2, 1);
  try {
    compiled_->regex.assign(perl, boost::regex::perl);
  } catch (const boost::regex_error& e) {
    throw utils_base::ValueError("invalid route pattern " + text_ + ": " + e.what());
  }
  // Named groups, in order of appearance: "(?P<name>" and "(?<name>".
  for (std::size_t pos = 0; (pos = text_.find("(?", pos)) != std::string::npos; pos += 2) {
    std::size_t start = pos + 2;
    if (start < text_.size() && text_[start] == 'P') ++start;
    // Skips the lookbehinds "(?<=" and "(?<!" and other "(?" forms such as "(?P=" or "(?:", which
    // name no group.
    if (start >= text_.size() || text_[start] != '<' || (start + 1 < text_.size() && (text_[start + 1] == '=' || text_[start + 1] == '!'))) continue;
    std::size_t end = text_.find('>', start);
    if (end == std::string::npos) continue;
    std::string name = text_.substr(start + 1, end - start - 1);
    compiled_->named.push_back(std::move(name));
  }
}

RoutePattern::~RoutePattern() = default;
RoutePattern::RoutePattern(RoutePattern&&) noexcept = default;
RoutePattern& RoutePattern::operator=(RoutePattern&&) noexcept = default;

bool RoutePattern::match(std::string_view path, PathGroups& groups) const {
  groups.args.clear();
  groups.kwargs.clear();
  switch (shape_) {
    case Shape::Exact:
      return path == literal_ || (path.size() == literal_.size() + 1 && path.substr(0, literal_.size()) == literal_ &&
                                  path.back() == '/');
    case Shape::Prefix:
      // A path shorter than the literal yields a shorter substring that cannot equal it. The rest
      // may be empty: "/js/" gives path "".
      if (path.substr(0, literal_.size()) != literal_) return false;
      groups.kwargs.emplace("path", std::string(path.substr(literal_.size())));
      return true;
    case Shape::Regex:
      break;
  }
  boost::match_results<std::string_view::const_iterator> m;
  if (!boost::regex_match(path.begin(), path.end(), m, compiled_->regex)) return false;
  for (const auto& name : compiled_->named) {
    const auto& sub = m[name];
    // Groups that took no part in the match are left out of kwargs.
    if (sub.matched) groups.kwargs.emplace(name, std::string(sub.first, sub.second));
  }
  // Positional groups are handed on only when the pattern names none.
  if (compiled_->named.empty()) {
    // Unmatched positional groups become empty strings, so the positions stay aligned.
    for (std::size_t i = 1; i < m.size(); ++i) groups.args.emplace_back(m[i].matched ? std::string(m[i].first, m[i].second) : "");
  }
  return true;
}

}  // namespace utils_web
