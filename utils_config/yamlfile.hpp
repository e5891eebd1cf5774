#pragma once
// Loading and saving YAML configuration files.
//
// A load reads one document and works three extensions into it, in place:
//   - references "{{a.b}}" in texts, replaced by the text form of the value
//     at that dotted path, looked up in the enclosing mappings from the
//     nearest outwards, or in the file "<a>.yaml" of the configuration folders;
//   - expressions between back quotes, replaced by the text form of their Lua
//     value (see lua_evaluator.hpp);
//   - templates: a mapping with "__merge__: '{{path}}'" receives the keys of
//     the mapping at that path (its own scalars win, lists are extended) and
//     keys beginning with a skip prefix ("__template__") are dropped from the
//     result.
// Two passes run, so references inside inserted text resolve in the second.
// A file that paths reach is read and worked through once per load, however
// many paths reach it (loaded_files.hpp); each path still logs its "try to
// load" line and gets a value of its own, as if the file were loaded afresh.
// Only regular files up to kMaxFileBytes are read (config_file.hpp); a
// folder-list entry that is a file is passed over like a missing folder.
//
// Errors (see load_context.hpp for the kinds): std::system_error for a file
// that can not be opened; FileNotFoundError for one missing from every
// folder of a folder list; YAMLError for bad YAML; LookupError 'var "x" can
// not found', "var x can not found", "merge key x can not found"; ValueError
// "can not merge no dict/list/tuple: True"; RuntimeError for values of the
// wrong kind, files that are not regular or too large, and the limits of
// load_context.hpp, which bound the work and depth of every load. An error
// raised while a file's tree is worked on keeps its kind and its text and
// gets a line "  in <path>" for that file (and one for each file that
// referred to it), so that it always says where it came from.
#include <optional>
#include <string>
#include <vector>

#include "utils_config/config_dirs.hpp"  // locateYAML belongs to this module too
#include "utils_config/config_tree.hpp"

namespace utils_config {

// Loads `filename` (".yaml" appended when missing) from the working
// directory, else from the folders of `search_path` or, without one, of
// __CONFIG_DIR (after autoSetConfigDirEnv). Returns `default_` for an empty
// document, or for a file missing from every folder of the list when
// `default_` is not null. Without any folder list a missing file is the
// operating system's error, default or not.
Node loadYAML(const std::string& filename, const std::optional<std::string>& search_path = std::nullopt,
              const std::vector<std::string>& skip_keys_regex = {"__template__"}, const Node& default_ = Node());

// Writes `content` as YAML (see yaml_writer.hpp) to `yamlfile`, used exactly
// as given, creating its folder first. The text is made before anything is
// touched, so a tree that can not be written, or that loadYAML could not
// read back (too deep, too many nodes, a text past kMaxFileBytes), leaves an
// existing file as it was. The file is replaced atomically (atomic_file.hpp):
// readers see the old or the new text. std::system_error when the folder or
// file can not be made.
void saveYAML(const Node& content, const std::string& yamlfile);

// loadYAML(filename, default=default_) behind a process-wide memo cache of
// kLoadCacheSize entries keyed by (filename, tt, default_), least recently
// used dropped first. A hit returns the very tree of the first load; errors
// are not cached. `tt` and `default_` must be scalars (RuntimeError
// otherwise); equal numbers make equal keys (1 and 1.0). Thread-safe.
inline constexpr std::size_t kLoadCacheSize = 128;
Node loadYAMLWithTime(const std::string& filename, const Node& tt, const std::optional<Node>& default_ = std::nullopt);

// locateYAML, then loadYAMLWithTime(real path, modification time): the same
// tree until the file's modification time changes. A file that is not found
// gives `default_`, or, when that is null, a FileNotFoundError without text.
// An empty document gives null whatever the default.
Node cachedLoadYAML(const std::string& filename, const Node& default_ = Node());

}  // namespace utils_config
