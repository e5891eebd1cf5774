// loadYAMLWithTime's memo cache and cachedLoadYAML.
#include <sys/stat.h>

#include <list>
#include <mutex>

#include "utils_base/errors.hpp"
#include "utils_config/yamlfile.hpp"

namespace utils_config {

namespace {

// Identifies one load: tt and the default are compared by keyEquals, and an absent default matches
// only another absent one.
struct CacheKey {
  std::string filename;
  Node tt;
  std::optional<Node> default_;

  bool operator==(const CacheKey& other) const {
    return filename == other.filename && keyEquals(tt, other.tt) &&
           default_.has_value() == other.default_.has_value() &&
           (!default_ || keyEquals(*default_, *other.default_));
  }
};

// The one process-wide cache: entries in order of use, most recent first.
class LoadCache {
 public:
  std::optional<Node> lookup(const CacheKey& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        // A hit is spliced to the front, so pop_back in store always drops the least recently used
        // entry.
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return std::nullopt;
  }

  void store(CacheKey key, Node value) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Equal keys are never kept twice: the old entry is removed before the new one goes in
      // front.
      if (it->first == key) {  // another thread loaded it meanwhile: the later load wins
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(std::move(key), std::move(value));
    // The cache holds at most kLoadCacheSize entries.
    if (entries_.size() > kLoadCacheSize) entries_.pop_back();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<CacheKey, Node>> entries_;
};

LoadCache& loadCache() {
  // A function-local static is built on first use, with thread-safe initialisation by the
  // language, and is shared by every caller; mutex_ guards each access.
  static LoadCache cache;
  return cache;
}

void requireScalar(const Node& n, const char* what) {
  if (n.isContainer())
    throw utils_base::RuntimeError(std::string("unhashable ") + what + ": a " + kindName(n.kind()) +
                                   " can not be part of a cache key");
}

}  // namespace

Node loadYAMLWithTime(const std::string& filename, const Node& tt, const std::optional<Node>& default_) {
  // Containers are refused as tt or default, since they cannot be part of a key.
  requireScalar(tt, "tt");
  if (default_) requireScalar(*default_, "default");
  CacheKey key{filename, tt, default_};
  if (auto hit = loadCache().lookup(key)) return *hit;
  // tt only forms part of the key and is not passed to loadYAML, so a new tt value misses the
  // cache and loads the file again.
  Node tree = loadYAML(filename, std::nullopt, {"__template__"}, default_.value_or(Node()));
  loadCache().store(std::move(key), tree);
  return tree;
}

Node cachedLoadYAML(const std::string& filename, const Node& default_) {
  std::optional<std::string> path = locateYAML(filename);
  struct stat st;
  if (!path || ::stat(path->c_str(), &st) != 0) {
    // When the file cannot be found or stat'ed, a non-null default is returned, and a null default
    // raises FileNotFoundError.
    if (default_.isNull()) throw utils_base::FileNotFoundError("");
    return default_;
  }
  // Seconds plus nanoseconds as a fraction, e.g. 100 s and 500000000 ns give 100.5. Used as tt, it
  // gives an edited file a new key, while entries for older times stay until they are evicted.
  double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return loadYAMLWithTime(*path, Node(mtime));
}

}  // namespace utils_config
