#pragma once
// Writes a configuration tree as one block-style YAML document that
// readYAML gives back as an equal tree.
//
// Layout: no "---"; two blanks per level; list items under their key, each
// line begun with "- "; mapping keys sorted (texts by code point, numbers by
// value; a mapping whose keys mix kinds keeps its order); null as a bare
// "key:"; empty containers as {} and []; non-ASCII text as itself. A container
// reached twice is written once with an anchor (&id001) and then as an alias.
// Texts: a multi-line text as a literal block when no line exceeds 80
// characters; other texts with a line break, "", "-", texts beginning with
// ! & * [ or holding # double-quoted; texts with a blank or ending with ":"
// single-quoted; the rest plain when plain reads back as the same text, else
// quoted. Characters YAML can not carry raw are escaped in double quotes.
//
// Throws ValueError for a text that is not valid UTF-8, RuntimeError for a
// tree the reader would refuse: one that contains itself, nests deeper than
// kMaxDepth or holds more than kMaxExpandedNodes nodes with its shared
// containers expanded. Nothing is returned then.
#include <string>

#include "utils_config/config_tree.hpp"

namespace utils_config {

std::string writeYAML(const Node& root);

}  // namespace utils_config
