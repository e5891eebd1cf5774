#pragma once
// Reads one YAML document into a configuration tree (libyaml events).
//
// Plain scalars get the YAML 1.1 implicit types; quoted and block scalars are
// texts; explicit standard tags (!!str, !!int, !!binary, ...) are honoured and
// any other tag is an error. Anchors and aliases share one container. Merge
// keys "<<" (a mapping or a list of mappings) add the merged keys first, the
// mapping's own keys winning. A later duplicate key replaces the value and
// keeps the first key's position.
//
// Throws YAMLError for a syntax error, a second document, a tag without a
// constructor, a container used as a key, an alias to a container that is
// still open (it would make the container contain itself), nesting deeper than
// kMaxNesting (aliases expanded: an alias to a deep list inside a deep mapping
// counts both depths), or more than kMaxExpandedNodes nodes once aliases are
// counted at every place they appear (alias fan-out); ValueError for a scalar whose type
// can not hold its text (an integer of more than kMaxIntegerDigits digits).
// Runs in time linear in the input.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils_base/errors.hpp"
#include "utils_config/config_tree.hpp"

namespace utils_config {

class YAMLError : public utils_base::RuntimeError {
 public:
  using utils_base::RuntimeError::RuntimeError;
};

inline constexpr std::size_t kMaxNesting = kMaxDepth;
inline constexpr std::uint64_t kMaxExpandedNodes = 1'000'000;

// `sourceName` only names the input in error texts. An empty stream, or a
// document that is only a null, gives a null Node.
Node readYAML(std::string_view text, const std::string& sourceName = "<string>");

}  // namespace utils_config
