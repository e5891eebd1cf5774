#pragma once
// The state of one loadYAML call and its inner operations: the depth-first
// `walk`, the dotted-path lookup `getNode` (which may load other files),
// the template merge `dict_merge` and the substitution `processNode`.
//
// Error kinds: LookupError for a path, reference or template not found (the
// outward search through the enclosing containers treats this kind, and only
// this kind, as a miss); ValueError for a template value that can not be
// merged; RuntimeError for an operation on a value of the wrong kind and for
// the limits below. Anything else (YAML, file, expression errors) passes
// through.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "utils_config/config_tree.hpp"

namespace utils_config {

// Bounds for one top-level load and every load nested in it, so that files
// that reference each other in a circle, containers that contain themselves,
// fan-out through aliases or references and slow expressions end in an error,
// not a hang or an exhausted stack. Every load of a file, a repeated one
// included, is charged for its text; only distinct files count against
// kMaxDistinctFiles, so a file that thousands of references reach costs what
// its loads cost and no more.
inline constexpr int kMaxNestedLoads = 16;
inline constexpr std::size_t kMaxDistinctFiles = 1000;
inline constexpr std::size_t kMaxWalkDepth = 1000;
inline constexpr std::uint64_t kMaxWorkSteps = 4'000'000;
inline constexpr std::size_t kBytesPerWorkStep = 64;
inline constexpr std::uint64_t kFileProbeSteps = 4;  // a test whether a file exists
inline constexpr std::size_t kMaxSubstitutedText = 16u << 20;
// Wall-clock time for all the expressions of one load together.
inline constexpr std::chrono::milliseconds kMaxExpressionTime{3000};

class LoadBudget {
 public:
  // Adds `steps` units of work; RuntimeError once the total passes kMaxWorkSteps.
  void charge(std::uint64_t steps);
  // Records a file this load opened (known by device and inode) and charges
  // its text; RuntimeError when it is one distinct file too many.
  void countFile(const struct stat& info, std::size_t textBytes, const std::string& path);
  // Expression time spent so far, summed by the evaluator.
  std::chrono::steady_clock::duration expressionTime{};
  // RAII markers for a nested file load and a walk level.
  class Nesting;
  class WalkLevel;

 private:
  friend class Nesting;
  friend class WalkLevel;
  int nestedLoads_ = 0;
  std::set<std::pair<dev_t, ino_t>> files_;
  std::size_t walkDepth_ = 0;  // summed over nested loads: they share one stack
  std::uint64_t steps_ = 0;
};

class LoadBudget::Nesting {
 public:
  Nesting(LoadBudget& budget, const std::string& filename);
  ~Nesting() { --budget_.nestedLoads_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  LoadBudget& budget_;
};

class LoadBudget::WalkLevel {
 public:
  explicit WalkLevel(LoadBudget& budget);
  ~WalkLevel() { --budget_.walkDepth_; }
  WalkLevel(const WalkLevel&) = delete;
  WalkLevel& operator=(const WalkLevel&) = delete;

 private:
  LoadBudget& budget_;
};

class LoadContext {
 public:
  LoadContext(std::string filename, std::optional<std::string> search_path, std::vector<std::string> skip_keys_regex,
              LoadBudget& budget);

  // Pass over `node` and everything below it: skip-prefixed keys are left
  // alone (and removed when `delete_skip`), `__merge__` templates merged,
  // every other leaf handed to processNode.
  void walk(const Node& node, bool delete_skip = false);

  // The value at the dotted path `desc` below `node`; a first part missing
  // from `node` is looked for as "<part>.yaml" in this file's folder,
  // `search_path` and `CONFIG_DIR`. LookupError 'var "<desc>" can not found'.
  Node getNode(const std::string& desc, const Node& node);

  // Merges the mapping `src` into the mapping `dst` in place: missing keys
  // added, nested mappings merged, lists extended, dst's other scalars kept;
  // src's keys first in the result.
  void dict_merge(const Node& dst, const Node& src);

  // Replaces the references and then the expressions in the text `item` that
  // `node` holds under `key` and writes the result back; other values are
  // left alone.
  void processNode(const Node& node, const Node& item, const Node& key);

  LoadBudget& budget() { return budget_; }

  std::string filename;  // with ".yaml"
  std::optional<std::string> search_path;
  std::optional<std::string> CONFIG_DIR;  // the folder list the file was found through
  std::vector<std::string> skip_keys_regex;
  const std::string patten_var = "{{(.*?)}}";
  const std::string patten_eval = "`(.*?)`";
  std::deque<Node> stack_current_node;  // enclosing containers, innermost last

 private:
  bool isSkipped(const Node& key) const;
  void mergeTemplate(const Node& value);
  const std::vector<std::string>& fileSearchFolders();

  LoadBudget& budget_;
  std::optional<std::vector<std::string>> searchFolders_;
};

// loadYAML within an existing budget (the nested loads of getNode).
Node loadYAMLInBudget(const std::string& filename, const std::optional<std::string>& search_path,
                      const std::vector<std::string>& skip_keys_regex, const Node& default_, LoadBudget& budget);

}  // namespace utils_config
