#pragma once
// YAML 1.1 scalar types: the implicit resolution of plain scalars (yes/no/on/
// off, ~, 0755, 0x1f, 1:20, .inf, 2002-12-14 ...), the construction of
// explicitly tagged scalars, and the text forms of scalars. The reader uses
// it to type what it reads; the writer uses it to decide which texts must be
// quoted so that they read back as texts.
#include <string>
#include <string_view>

#include "utils_config/config_tree.hpp"

namespace utils_config {

inline constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";

// The value of an untagged plain scalar. Integers are exact at any size up to
// kMaxIntegerDigits decimal digits, whatever their notation. ValueError when
// the text has the shape of a type but no valid value (an integer of more
// digits, a 13th month).
Node resolvePlainScalar(std::string_view text);

// True for the plain scalar "<<", the merge key.
bool isMergeKeyText(std::string_view text);

// The value of a scalar with an explicit standard tag ("tag:yaml.org,2002:int",
// ...). RuntimeError for tags that are not standard scalar tags; ValueError
// for text that the tag's type can not hold.
Node constructTaggedScalar(std::string_view tag, std::string_view text);

// True when `text`, written as a plain scalar, reads back as that same text
// (not as null, a boolean, a number, a timestamp or the merge key).
bool plainReadsAsText(std::string_view text);

// "2002-12-14" or "2001-12-14 21:59:43.100000-05:00" (Python's str forms);
// also the form the writer uses, which the resolver reads back unchanged.
std::string formatTimestamp(const Timestamp& t);

// The text form of a scalar (see textForm in config_tree.hpp).
std::string scalarTextForm(const Node& n);

// A float in YAML's own notation: ".inf", "-.inf", ".nan", "1.0e+16", "2.5".
std::string yamlFloat(double value);

}  // namespace utils_config
