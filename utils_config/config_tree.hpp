#pragma once
// The configuration tree: what a YAML file loads into.
//
// Scalars (null, boolean, integer, float, text, timestamp, bytes) are values.
// Mappings and lists are shared, reference-counted containers: copying a Node
// that holds one copies the reference, so a YAML anchor and its aliases, or a
// template and the mappings that merged it, reach one container and see each
// other's changes. Mapping keys keep their insertion order and are scalars.
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "utils_base/errors.hpp"

namespace utils_config {

// A YAML 1.1 timestamp: a date, or a date and time with an optional UTC offset.
struct Timestamp {
  int year = 1970, month = 1, day = 1;
  bool hasTime = false;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utcOffsetMinutes;  // none: a time without zone
  bool operator==(const Timestamp&) const = default;
};

// The bytes of a !!binary scalar.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Mapping;
class List;
using MappingPtr = std::shared_ptr<Mapping>;
using ListPtr = std::shared_ptr<List>;

class Node {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, Timestamp, Bytes, Mapping, List };

  Node() = default;
  Node(std::nullptr_t) {}
  Node(bool b) : value_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Node(T i) : value_(checkedInt(i)) {}
  Node(double d) : value_(d) {}
  Node(std::string s) : value_(std::move(s)) {}
  Node(std::string_view s) : value_(std::string(s)) {}
  Node(const char* s) : value_(std::string(s)) {}
  Node(Timestamp t) : value_(t) {}
  Node(Bytes b) : value_(std::move(b)) {}
  Node(MappingPtr m);
  Node(ListPtr l);

  // New, empty containers.
  static Node newMapping();
  static Node newList();

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isText() const { return kind() == Kind::Text; }
  bool isMapping() const { return kind() == Kind::Mapping; }
  bool isList() const { return kind() == Kind::List; }
  bool isContainer() const { return isMapping() || isList(); }

  // Accessors throw RuntimeError naming the actual kind when it differs.
  bool asBool() const;
  std::int64_t asInt() const;
  double asFloat() const;
  const std::string& asText() const;
  const Timestamp& asTimestamp() const;
  const Bytes& asBytes() const;
  Mapping& asMapping() const;
  List& asList() const;

  // Identity of a container (nullptr for scalars): equal for every Node that
  // reaches the same container.
  const void* containerId() const;

  // Reading settings: the value under a text key of a mapping, or nullptr when
  // this is no mapping or lacks the key.
  const Node* find(std::string_view key) const;
  // The text under `key`: none when missing or null; a non-text scalar in its
  // text form (8010 gives "8010"); a container under the key is a ValueError.
  std::optional<std::string> textAt(std::string_view key) const;

 private:
  template <typename T>
  static std::int64_t checkedInt(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        throw utils_base::ValueError("integer out of the 64-bit range: " + std::to_string(i));
    }
    return static_cast<std::int64_t>(i);
  }

  std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp, Bytes, MappingPtr, ListPtr>
      value_;
};

const char* kindName(Node::Kind kind);

// Key equality as the configuration files need it: numbers compare by value
// across boolean, integer and float (1, 1.0 and true are one key); other kinds
// only within their kind; texts by their bytes.
bool keyEquals(const Node& a, const Node& b);

// An insertion-ordered mapping with scalar keys. Setting an existing key
// replaces its value in place and keeps its position.
class Mapping {
 public:
  using Entry = std::pair<Node, Node>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool contains(const Node& key) const { return indexOf(key).has_value(); }
  Node* find(const Node& key);
  const Node* find(const Node& key) const;
  // Throws LookupError naming the key when missing.
  const Node& at(const Node& key) const;

  // ValueError for a container key (it has no stable identity as a key).
  void set(Node key, Node value);
  bool erase(const Node& key);
  // Puts the entries whose keys are listed first, in that order, followed by
  // the other entries in their previous order.
  void moveToFront(const std::vector<Node>& keys);
  void clear();

 private:
  std::optional<std::size_t> indexOf(const Node& key) const;
  void rebuildIndex();

  std::vector<Entry> entries_;
  // Text keys are by far the common case; other keys are found by a scan.
  std::unordered_map<std::string, std::size_t> textIndex_;
};

class List {
 public:
  std::vector<Node> items;

  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  Node& operator[](std::size_t i) { return items[i]; }
  const Node& operator[](std::size_t i) const { return items[i]; }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  void push_back(Node n) { items.push_back(std::move(n)); }
};

// Structural equality: kinds must match exactly (true is not 1), NaN equals
// NaN, containers compare by content, mappings regardless of key order.
// Meant for trees without cycles.
bool deepEqual(const Node& a, const Node& b);

// The text form of a value where the loader inserts it into a text: texts
// unchanged, integers in decimal, "True"/"False", "None", floats as the
// shortest text that reads back (with ".0" where it would look integral),
// timestamps as "2002-12-14" or "2001-12-14 21:59:43.100000-05:00", bytes as
// b'...', lists and mappings as [...] and {...} with texts quoted. A container
// met again inside itself prints as [...] or {...}. RuntimeError when the text
// would exceed `maxBytes`.
std::string textForm(const Node& n, std::size_t maxBytes = 16u << 20);

// Empties every container reachable from `root`, so that containers that
// reach themselves (possible through merges) are freed when dropped.
void clearReachable(const Node& root);

}  // namespace utils_config
