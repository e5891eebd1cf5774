#pragma once
// The files that one load, with every load nested in it, has read through
// paths into other files: each is read, parsed and worked through once per
// load, however many references reach it; a reference then costs a lookup
// and a copy of the value it takes.
//
// A loaded tree is reused only for the very same file, unchanged (device,
// inode, size and modification time), loaded from the same real folder
// (which decides where its own paths into other files look). A file that is
// changed during the load is loaded again.
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>

#include "utils_config/config_tree.hpp"

namespace utils_config {

class LoadBudget;

struct LoadedFileKey {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  std::string folder;  // real path of the folder the file was loaded from

  LoadedFileKey(const struct stat& info, std::string realFolder);
  bool operator==(const LoadedFileKey&) const = default;
};

class LoadedFiles {
 public:
  // What the load of a file gave: its tree, or the lookup error it ended
  // with (which the outward search of references takes as a miss and may
  // meet again from the next container). Other errors end the whole load.
  struct Result {
    Node tree;
    std::exception_ptr lookupError;
  };

  LoadedFiles() = default;
  LoadedFiles(const LoadedFiles&) = delete;
  LoadedFiles& operator=(const LoadedFiles&) = delete;
  // The trees are never handed out (only copies are), so they are emptied
  // for sure, whatever they contain.
  ~LoadedFiles();

  const Result* find(const LoadedFileKey& key) const;
  void store(LoadedFileKey key, Result result);

 private:
  struct KeyHash {
    std::size_t operator()(const LoadedFileKey& key) const;
  };
  std::unordered_map<LoadedFileKey, Result, KeyHash> results_;
};

// A copy of `value` that shares no container with it, so that what a caller
// changes in the copy never reaches a stored tree: as a fresh load of the
// file would give it. A container that `value` reaches at several places (an
// alias) is copied once and shared alike in the copy. Every entry copied, and
// the text it holds, is charged to `budget`.
Node copyTree(const Node& value, LoadBudget& budget);

}  // namespace utils_config
