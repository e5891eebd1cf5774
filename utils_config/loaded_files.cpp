/*
 * Keeps, for one load, the results of files reached through paths, keyed by device, inode, size,
 * modification time and real folder, and copies values out of them. `store` and `find` record each
 * result, lookup error included, and the destructor empties every stored tree with
 * `clearReachable`. `copyTree` fills copies from a worklist rather than by recursion.
 */
#include "utils_config/loaded_files.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "utils_config/load_context.hpp"

namespace utils_config {

LoadedFileKey::LoadedFileKey(const struct stat& info, std::string realFolder)
    : device(info.st_dev),
      inode(info.st_ino),
      size(info.st_size),
      modifiedSeconds(info.st_mtim.tv_sec),
      modifiedNanoseconds(info.st_mtim.tv_nsec),
      folder(std::move(realFolder)) {}

std::size_t LoadedFiles::KeyHash::operator()(const LoadedFileKey& key) const {
  // Folds the folder hash with each stat field by multiply and xor, so keys that compare equal
  // hash equal.
  std::size_t h = std::hash<std::string>()(key.folder);
  for (std::uint64_t part : {static_cast<std::uint64_t>(key.device), static_cast<std::uint64_t>(key.inode),
                             static_cast<std::uint64_t>(key.size), static_cast<std::uint64_t>(key.modifiedSeconds),
                             static_cast<std::uint64_t>(key.modifiedNanoseconds)})
    h = h * 1000003u ^ std::hash<std::uint64_t>()(part);
  return h;
}

LoadedFiles::~LoadedFiles() {
  for (auto& [key, result] : results_) clearReachable(result.tree);
}

const LoadedFiles::Result* LoadedFiles::find(const LoadedFileKey& key) const {
  auto it = results_.find(key);
  return it == results_.end() ? nullptr : &it->second;
}

// A second store under the same key replaces the earlier result.
void LoadedFiles::store(LoadedFileKey key, Result result) { results_.insert_or_assign(std::move(key), std::move(result)); }

Node copyTree(const Node& value, LoadBudget& budget) {
  if (!value.isContainer()) return value;
  std::unordered_map<const void*, Node> copies;            // original container -> its copy
  std::vector<std::pair<Node, Node>> unfilled;             // (original, copy) still to fill
  auto copyOf = [&](const Node& n) -> Node {
    if (!n.isContainer()) {
      // A 200-byte text charges 200 / 64 = 3 steps; one under 64 bytes charges none.
      if (n.isText()) budget.charge(n.asText().size() / kBytesPerWorkStep);
      return n;
    }
    // A container met again gets its first copy back, so aliases stay shared and a container that
    // contains itself ends the walk instead of looping.
    auto [it, added] = copies.try_emplace(n.containerId());
    if (added) {
      it->second = n.isMapping() ? Node::newMapping() : Node::newList();
      unfilled.emplace_back(n, it->second);
    }
    return it->second;
  };
  Node root = copyOf(value);
  // Iteratively, so that no depth of nesting reaches the stack.
  while (!unfilled.empty()) {
    // Each copy already exists before it is filled, so the order in which the worklist is drained
    // does not change the result.
    auto [original, copy] = std::move(unfilled.back());
    unfilled.pop_back();
    if (original.isMapping()) {
      for (const auto& [k, v] : original.asMapping()) {
        budget.charge(1);
        copy.asMapping().set(k, copyOf(v));
      }
    } else {
      for (const Node& item : original.asList()) {
        budget.charge(1);
        copy.asList().push_back(copyOf(item));
      }
    }
  }
  return root;
}

}  // namespace utils_config
