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
#include <unordered_map>
#include <vector>

#include "utils_config/config_tree.hpp"
#include "utils_config/loaded_files.hpp"

namespace utils_config {

// Bounds for one top-level load and every load nested in it, so that files
// that reference each other in a circle, containers that contain themselves
// and fan-out through aliases, references or expressions end in an error, not
// a hang or an exhausted stack. They count work, never time, so that a file
// loads or is refused alike on every machine, fast or slow, idle or busy.
//
// The work budget is counted in steps: a walk or lookup step, a test whether
// a file exists (kFileProbeSteps), kBytesPerWorkStep bytes of text read,
// searched, copied or inserted, and for expressions a fixed cost for each
// fresh evaluator, its instructions and the bytes it allocates
// (lua_evaluator.hpp). A file is read once per load (loaded_files.hpp): the
// references into it cost their lookups and copies, not re-reads. A generated
// configuration of 10 MB with 50,000 references into shared files and 20,000
// expressions takes about a third of kMaxWorkSteps.
inline constexpr int kMaxNestedLoads = 16;
inline constexpr std::size_t kMaxDistinctFiles = 1000;
inline constexpr std::size_t kMaxWalkDepth = 1000;
inline constexpr std::uint64_t kMaxWorkSteps = 10'000'000;
inline constexpr std::size_t kBytesPerWorkStep = 64;
inline constexpr std::uint64_t kFileProbeSteps = 4;  // a test whether a file exists
inline constexpr std::size_t kMaxSubstitutedText = 16u << 20;
// Wall-clock time of one expression: a guard against time spent inside
// single library calls (comparing two long texts, say), which no count sees.
// The counted limits of one expression take at most about 0.3 s here, 0.5 s
// under AddressSanitizer and 1.5 s under Arm emulation.
inline constexpr std::chrono::milliseconds kExpressionTimeGuard{10000};

class LoadBudget {
 public:
  // Adds `steps` units of work; RuntimeError once the total passes maxWorkSteps.
  void charge(std::uint64_t steps);
  // Records a file this load read (known by device and inode) and charges
  // its text; RuntimeError when it is one distinct file too many.
  void countFile(const struct stat& info, std::size_t textBytes, const std::string& path);
  // RAII markers for a nested file load and a walk level.
  class Nesting;
  class WalkLevel;
  // The steps charged so far.
  std::uint64_t used() const { return steps_; }

  // The limits: the defaults above, tighter where a fuzzer or a test wants
  // hostile inputs to end sooner.
  std::uint64_t maxWorkSteps = kMaxWorkSteps;
  std::chrono::milliseconds expressionTimeGuard = kExpressionTimeGuard;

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
              LoadBudget& budget, LoadedFiles& files);

  // Pass over `node` and everything below it: skip-prefixed keys are left
  // alone (and removed when `delete_skip`), `__merge__` templates merged,
  // every other leaf handed to processNode.
  void walk(const Node& node, bool delete_skip = false);

  // The value at the dotted path `desc` below `node`; a first part missing
  // from `node` is looked for as "<part>.yaml" in this file's folder,
  // `search_path` and `CONFIG_DIR`, loaded once per top-level load (see
  // loaded_files.hpp); a container taken from such a file is a copy of its
  // own. LookupError 'var "<desc>" can not found'.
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
  Node loadReferencedFile(const std::string& path, const struct stat& info);
  const std::string& realFolderOf(const std::string& path);

  LoadBudget& budget_;
  LoadedFiles& files_;
  std::optional<std::vector<std::string>> searchFolders_;
  std::unordered_map<std::string, std::string> realFolders_;  // folder text -> real path
};

// loadYAML within an existing budget and set of loaded files (the nested
// loads of getNode). `openedAsNamed`, when given, receives the file's status
// when the file was opened under `filename` itself (not through a folder list).
Node loadYAMLInBudget(const std::string& filename, const std::optional<std::string>& search_path,
                      const std::vector<std::string>& skip_keys_regex, const Node& default_, LoadBudget& budget,
                      LoadedFiles& files, std::optional<struct stat>* openedAsNamed = nullptr);

}  // namespace utils_config
