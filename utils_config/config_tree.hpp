#pragma once
// The configuration tree: what a YAML file loads into.
//
// Scalars (null, boolean, integer, float, text, timestamp, bytes) are values.
// An integer is held in 64 bits when it fits and as a WideInt, its exact
// decimal digits, when it does not: either way its kind is Int, and it
// compares, hashes, sorts and prints by its value.
// Mappings and lists are shared, reference-counted containers: copying a Node
// that holds one copies the reference, so a YAML anchor and its aliases, or a
// template and the mappings that merged it, reach one container and see each
// other's changes. Mapping keys keep their insertion order and are scalars.
#include <compare>
#include <concepts>
#include <cstddef>
#include <iterator>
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
#include "utils_config/wide_int.hpp"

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

// The deepest nesting of containers a configuration tree may have, counted
// with every alias expanded (a root mapping holding a list is two levels).
// The reader refuses deeper documents, the writer deeper trees, and every
// walk over a tree stays within it, so no accepted file can exhaust a small
// stack.
inline constexpr std::size_t kMaxDepth = 256;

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
  Node(T i) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        value_ = WideInt{std::to_string(i)};
        return;
      }
    }
    value_ = static_cast<std::int64_t>(i);
  }
  Node(double d) : value_(d) {}
  Node(std::string s) : value_(std::move(s)) {}
  Node(std::string_view s) : value_(std::string(s)) {}
  Node(const char* s) : value_(std::string(s)) {}
  Node(Timestamp t) : value_(t) {}
  Node(Bytes b) : value_(std::move(b)) {}
  Node(MappingPtr m);
  Node(ListPtr l);

  // The integer of a decimal text ("-" or "+" first, leading zeros allowed):
  // 64-bit when it fits, else wide. ValueError for any other text and for
  // more than kMaxIntegerDigits digits.
  static Node integer(std::string_view decimal);

  // New, empty containers.
  static Node newMapping();
  static Node newList();

  Kind kind() const {
    std::size_t index = value_.index();
    return index == kWideIntIndex ? Kind::Int : static_cast<Kind>(index);
  }
  bool isNull() const { return kind() == Kind::Null; }
  bool isText() const { return kind() == Kind::Text; }
  bool isMapping() const { return kind() == Kind::Mapping; }
  bool isList() const { return kind() == Kind::List; }
  bool isContainer() const { return isMapping() || isList(); }

  // Accessors throw RuntimeError naming the actual kind when it differs.
  bool asBool() const;
  // An integer beyond 64 bits is a RuntimeError here: see wideInt and integerText.
  std::int64_t asInt() const;
  // The digits of an integer that does not fit into 64 bits; nullptr for
  // every other value, 64-bit integers included.
  const WideInt* wideInt() const { return std::get_if<WideInt>(&value_); }
  // Any integer in decimal, with "-" when negative.
  std::string integerText() const;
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

  // When this is the only reference to its container, moves the container's
  // nested containers into `out` and empties it, so that dropping this Node
  // frees one level only.
  void releaseNestedIfSoleOwner(std::vector<Node>& out);

 private:
  // The alternatives in the order of Kind, then the wide integers (of kind Int).
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp, Bytes, MappingPtr, ListPtr, WideInt>
      value_;
  static constexpr std::size_t kWideIntIndex = 9;
  static_assert(std::is_same_v<std::variant_alternative_t<kWideIntIndex, decltype(value_)>, WideInt>);
};

const char* kindName(Node::Kind kind);

// The exact order of two numbers (booleans, integers of any size, floats),
// with no rounding of either side: unordered when either is NaN.
// RuntimeError when either is no number.
std::partial_ordering compareNumbers(const Node& a, const Node& b);

// Key equality as the configuration files need it: numbers compare by value
// across boolean, integer and float (1, 1.0 and true are one key, and so are
// 100000000000000000000 and 1.0e+20); other kinds only within their kind;
// texts by their bytes.
bool keyEquals(const Node& a, const Node& b);

// Hash and equality of mapping keys, consistent with keyEquals.
struct KeyHash {
  std::size_t operator()(const Node& key) const;
};
struct KeyEqual {
  bool operator()(const Node& a, const Node& b) const { return keyEquals(a, b); }
};

// An insertion-ordered mapping with scalar keys. Setting an existing key
// replaces its value in place and keeps its position. Every key, whatever its
// kind, is found through a hash index, and erasing leaves a gap that is
// reclaimed once gaps outnumber entries, so building or emptying a mapping
// key by key takes linear time.
class Mapping {
 public:
  using Entry = std::pair<Node, Node>;

 private:
  struct Slot {
    Entry entry;
    bool live = true;
  };

 public:
  // Walks the entries in order, passing over erased slots.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return slots_[pos_].entry; }
    pointer operator->() const { return &slots_[pos_].entry; }
    const_iterator& operator++() {
      ++pos_;
      skipGaps();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return pos_ == other.pos_; }

   private:
    friend class Mapping;
    const_iterator(const Slot* slots, std::size_t pos, std::size_t count) : slots_(slots), pos_(pos), count_(count) {
      skipGaps();
    }
    void skipGaps() {
      while (pos_ < count_ && !slots_[pos_].live) ++pos_;
    }
    const Slot* slots_ = nullptr;
    std::size_t pos_ = 0, count_ = 0;
  };

  Mapping() = default;
  Mapping(const Mapping&) = default;
  Mapping& operator=(const Mapping&) = default;
  // Releases nested containers without recursing, so that a long chain of
  // mappings and lists can not exhaust the stack.
  ~Mapping();

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  const_iterator begin() const { return {slots_.data(), 0, slots_.size()}; }
  const_iterator end() const { return {slots_.data(), slots_.size(), slots_.size()}; }
  // A copy of the entries in order: later changes of the mapping do not reach it.
  std::vector<Entry> entries() const;
  // The first entry at or after position `cursor`, which then points past it;
  // nullptr at the end. Lets an iteration resume from a plain number.
  const Entry* nextEntry(std::size_t& cursor) const;

  bool contains(const Node& key) const { return index_.count(key) != 0; }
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
  friend class Node;
  void compact();

  std::vector<Slot> slots_;
  std::size_t live_ = 0;
  std::unordered_map<Node, std::size_t, KeyHash, KeyEqual> index_;  // key -> slot
};

class List {
 public:
  List() = default;
  List(const List&) = default;
  List& operator=(const List&) = default;
  // Releases nested containers without recursing (see ~Mapping).
  ~List();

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
// would exceed `maxBytes` or the value nests deeper than kMaxDepth.
std::string textForm(const Node& n, std::size_t maxBytes = 16u << 20);

// Empties every container reachable from `root`, so that containers that
// reach themselves (possible through merges) are freed when dropped.
void clearReachable(const Node& root);

}  // namespace utils_config
