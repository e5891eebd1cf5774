/*
 * Implements the configuration tree: Node holds a scalar or a shared reference to a Mapping or
 * List, and the kind accessors throw when the held kind differs. Mapping keys are found through
 * KeyHash and keyEquals, which treat booleans, 64-bit integers, wide integers and floats as one
 * number space compared exactly, so 1, 1.0 and true share a hash and count as one key. Mappings
 * keep entries in a slot vector with erased gaps and a hash index from key to slot position, which
 * compact and moveToFront rebuild. Destruction and clearReachable avoid deep recursion by moving
 * nested containers into an explicit work list.
 */
#include "utils_config/config_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "utils_base/text_utils.hpp"
#include "utils_config/scalar_resolver.hpp"

namespace utils_config {

using utils_base::LookupError;
using utils_base::RuntimeError;
using utils_base::ValueError;

Node::Node(MappingPtr m) : value_(std::move(m)) {
  // A null container pointer becomes a Null node, so every Mapping or List node can be
  // dereferenced.
  if (!std::get<MappingPtr>(value_)) value_ = std::monostate{};
}

Node::Node(ListPtr l) : value_(std::move(l)) {
  if (!std::get<ListPtr>(value_)) value_ = std::monostate{};
}

Node Node::newMapping() { return Node(std::make_shared<Mapping>()); }
Node Node::newList() { return Node(std::make_shared<List>()); }

// A Kind value outside the enumeration falls through to "unknown".
const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "boolean";
    case Node::Kind::Int: return "integer";
    case Node::Kind::Float: return "float";
    case Node::Kind::Text: return "text";
    case Node::Kind::Timestamp: return "timestamp";
    case Node::Kind::Bytes: return "bytes";
    case Node::Kind::Mapping: return "mapping";
    case Node::Kind::List: return "list";
  }
  return "unknown";
}

namespace {
[[noreturn]] void wrongKind(const Node& n, Node::Kind wanted) {
  throw RuntimeError(std::string("expected a ") + kindName(wanted) + ", found a " + kindName(n.kind()));
}
}  // namespace

bool Node::asBool() const {
  if (kind() != Kind::Bool) wrongKind(*this, Kind::Bool);
  return std::get<bool>(value_);
}
std::int64_t Node::asInt() const {
  if (kind() != Kind::Int) wrongKind(*this, Kind::Int);
  // A wide integer has kind Int but no 64-bit value, so it throws here instead of being truncated.
  if (const WideInt* wide = wideInt()) throw RuntimeError("the integer " + wide->decimal + " does not fit into 64 bits");
  return std::get<std::int64_t>(value_);
}
std::string Node::integerText() const {
  if (const WideInt* wide = wideInt()) return wide->decimal;
  return std::to_string(asInt());
}

Node Node::integer(std::string_view decimal) {
  std::string_view digits = decimal;
  bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw ValueError("invalid integer: " + std::string(decimal));
  // Leading zeros are stripped before the digit limit is checked: "-007" keeps "7" and becomes
  // "-7", and "-0" or "000" becomes "0".
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > kMaxIntegerDigits)
    throw ValueError("integer of more than " + std::to_string(kMaxIntegerDigits) + " decimal digits");
  std::string canonical = digits.empty() ? "0" : (negative ? "-" : "") + std::string(digits);
  std::int64_t small = 0;
  // from_chars fails for values out of the 64-bit range, such as "9223372036854775808", and those
  // are kept as WideInt with their canonical digits.
  auto [end, error] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), small);
  if (error == std::errc()) return Node(small);
  Node wide;
  wide.value_ = WideInt{std::move(canonical)};
  return wide;
}
double Node::asFloat() const {
  if (kind() != Kind::Float) wrongKind(*this, Kind::Float);
  return std::get<double>(value_);
}
const std::string& Node::asText() const {
  if (kind() != Kind::Text) wrongKind(*this, Kind::Text);
  return std::get<std::string>(value_);
}
const Timestamp& Node::asTimestamp() const {
  if (kind() != Kind::Timestamp) wrongKind(*this, Kind::Timestamp);
  return std::get<Timestamp>(value_);
}
const Bytes& Node::asBytes() const {
  if (kind() != Kind::Bytes) wrongKind(*this, Kind::Bytes);
  return std::get<Bytes>(value_);
}
Mapping& Node::asMapping() const {
  if (kind() != Kind::Mapping) wrongKind(*this, Kind::Mapping);
  return *std::get<MappingPtr>(value_);
}
List& Node::asList() const {
  if (kind() != Kind::List) wrongKind(*this, Kind::List);
  return *std::get<ListPtr>(value_);
}

const void* Node::containerId() const {
  if (kind() == Kind::Mapping) return std::get<MappingPtr>(value_).get();
  if (kind() == Kind::List) return std::get<ListPtr>(value_).get();
  return nullptr;
}

const Node* Node::find(std::string_view key) const {
  if (!isMapping()) return nullptr;
  // The text is wrapped in a Text node so that it hashes and compares like a stored text key.
  return asMapping().find(Node(key));
}

std::optional<std::string> Node::textAt(std::string_view key) const {
  const Node* v = find(key);
  if (!v || v->isNull()) return std::nullopt;
  if (v->isText()) return v->asText();
  if (v->isContainer())
    throw ValueError("key " + std::string(key) + " holds a " + kindName(v->kind()) + ", not a text");
  // At the top, textForm prints a scalar without quotes, so 8010 becomes "8010".
  return textForm(*v);
}

// ---- keys ----

namespace {

bool isNumber(const Node& n) {
  auto k = n.kind();
  return k == Node::Kind::Bool || k == Node::Kind::Int || k == Node::Kind::Float;
}

constexpr double kTwoTo63 = 9223372036854775808.0;

// Exact comparison of an integer and a double (no rounding of either).
std::partial_ordering compareIntDouble(std::int64_t i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  // 2^63 is exactly representable; any double at or above it exceeds every int64, and any double
  // below -2^63 is below every int64.
  if (d >= kTwoTo63) return std::partial_ordering::less;
  if (d < -kTwoTo63) return std::partial_ordering::greater;
  // Within that range the whole part converts exactly. For i = -3 and d = -3.5, whole is -3 and
  // equals i, and -3 <=> -3.5 gives greater, so i is the larger value.
  double whole = std::trunc(d);
  auto wholeInt = static_cast<std::int64_t>(whole);
  if (i != wholeInt) return i <=> wholeInt;
  return whole <=> d;  // i is d without its fraction
}

// A wide integer lies beyond the 64-bit range, so only a double outside it
// needs its exact digits.
std::partial_ordering compareWideDouble(const WideInt& w, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (std::isinf(d)) return d > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  // A double inside the 64-bit range is nearer zero than any wide integer, so the wide integer's
  // sign alone decides.
  if (d >= -kTwoTo63 && d < kTwoTo63) return w.negative() ? std::partial_ordering::less : std::partial_ordering::greater;
  return compareDecimal(w.decimal, integralDoubleDecimal(d));  // so large a double has no fraction
}

// Comparing 0 with the ordering flips less and greater and keeps equivalent and unordered.
std::partial_ordering reversed(std::partial_ordering o) { return 0 <=> o; }

// An integral float equals the integer of its value: the same hash. A wide
// integer hashes as the double nearest to it, which is the double itself
// when one equals it.
std::size_t hashNumber(double d) {
  // An integral double in the 64-bit range hashes as that int64, so 3.0 and 3 land in one bucket,
  // as keyEquals requires.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwoTo63 && d < kTwoTo63)
    return std::hash<std::int64_t>()(static_cast<std::int64_t>(d));
  return std::hash<double>()(d);
}

}  // namespace

std::partial_ordering compareNumbers(const Node& a, const Node& b) {
  if (!isNumber(a) || !isNumber(b))
    throw RuntimeError(std::string("can not compare a ") + kindName(a.kind()) + " with a " + kindName(b.kind()) +
                       " as numbers");
  bool aFloat = a.kind() == Node::Kind::Float, bFloat = b.kind() == Node::Kind::Float;
  if (aFloat && bFloat) return a.asFloat() <=> b.asFloat();
  // A float on the right is swapped to the left and the answer reversed, so the branches below
  // only meet a float as `a`.
  if (bFloat) return reversed(compareNumbers(b, a));
  const WideInt* bWide = b.wideInt();
  // A boolean counts as 0 or 1; a wide `b` needs no small value, since it is handled separately.
  std::int64_t bSmall = bWide ? 0 : b.kind() == Node::Kind::Bool ? b.asBool() : b.asInt();
  if (aFloat) {
    double d = a.asFloat();
    return bWide ? reversed(compareWideDouble(*bWide, d)) : reversed(compareIntDouble(bSmall, d));
  }
  const WideInt* aWide = a.wideInt();
  // Two wide integers compare by their canonical decimal digits.
  if (aWide && bWide) return compareDecimal(aWide->decimal, bWide->decimal);
  // A wide integer lies beyond every 64-bit one.
  if (aWide) return aWide->negative() ? std::partial_ordering::less : std::partial_ordering::greater;
  if (bWide) return bWide->negative() ? std::partial_ordering::greater : std::partial_ordering::less;
  std::int64_t aSmall = a.kind() == Node::Kind::Bool ? a.asBool() : a.asInt();
  return aSmall <=> bSmall;
}

bool keyEquals(const Node& a, const Node& b) {
  // Numbers of different kinds are equal by value, so true, 1 and 1.0 are one key.
  if (isNumber(a) && isNumber(b)) return compareNumbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Null: return true;
    case Node::Kind::Text: return a.asText() == b.asText();
    case Node::Kind::Timestamp: return a.asTimestamp() == b.asTimestamp();
    case Node::Kind::Bytes: return a.asBytes() == b.asBytes();
    // Containers are equal only when they are the same container.
    default: return a.containerId() == b.containerId();
  }
}

std::size_t KeyHash::operator()(const Node& key) const {
  auto mix = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); };
  switch (key.kind()) {
    case Node::Kind::Null: return 0x6e756c6c;
    case Node::Kind::Bool: return std::hash<std::int64_t>()(key.asBool());
    case Node::Kind::Int:
      // A wide integer hashes as its nearest double; a double equal to it is that same double and
      // so gets the same hash.
      if (const WideInt* wide = key.wideInt()) return hashNumber(std::strtod(wide->decimal.c_str(), nullptr));
      return std::hash<std::int64_t>()(key.asInt());
    case Node::Kind::Float: return hashNumber(key.asFloat());
    case Node::Kind::Text: return std::hash<std::string>()(key.asText());
    case Node::Kind::Timestamp: {
      const Timestamp& t = key.asTimestamp();
      std::size_t h = 0;
      // Every field is mixed in; a missing offset uses a fixed value in its place, and hasTime
      // distinguishes a date from midnight of that date.
      for (int part : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond,
                       t.utcOffsetMinutes.value_or(-100000), int(t.hasTime)})
        h = mix(h, std::hash<int>()(part));
      return h;
    }
    case Node::Kind::Bytes: return mix(0x62, std::hash<std::string>()(key.asBytes().data));
    default: return std::hash<const void*>()(key.containerId());
  }
}

// ---- releasing nested containers ----

void Node::releaseNestedIfSoleOwner(std::vector<Node>& out) {
  if (auto* m = std::get_if<MappingPtr>(&value_)) {
    // Another reference keeps this container alive, so its children must stay in place.
    if (m->use_count() != 1) return;
    for (Mapping::Slot& slot : (*m)->slots_)
      if (slot.entry.second.isContainer()) out.push_back(std::move(slot.entry.second));
    (*m)->clear();
  } else if (auto* l = std::get_if<ListPtr>(&value_)) {
    if (l->use_count() != 1) return;
    for (Node& item : (*l)->items)
      if (item.isContainer()) out.push_back(std::move(item));
    (*l)->items.clear();
  }
}

namespace {
// Drops the containers in `pending` one level at a time.
void releaseIteratively(std::vector<Node>& pending) {
  // Each popped node releases one level and pushes its own nested containers, so the stack depth
  // stays constant however deep the tree.
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    n.releaseNestedIfSoleOwner(pending);
  }
}
}  // namespace

Mapping::~Mapping() {
  std::vector<Node> pending;
  // Only containers are moved out; scalars are freed with the slots without any recursion.
  for (Slot& slot : slots_)
    if (slot.entry.second.isContainer()) pending.push_back(std::move(slot.entry.second));
  releaseIteratively(pending);
}

List::~List() {
  std::vector<Node> pending;
  for (Node& item : items)
    if (item.isContainer()) pending.push_back(std::move(item));
  releaseIteratively(pending);
}

// ---- Mapping ----

std::vector<Mapping::Entry> Mapping::entries() const { return {begin(), end()}; }

const Mapping::Entry* Mapping::nextEntry(std::size_t& cursor) const {
  while (cursor < slots_.size()) {
    // The cursor counts slots, gaps included, so a saved cursor stays valid until the mapping is
    // compacted or reordered.
    const Slot& slot = slots_[cursor++];
    if (slot.live) return &slot.entry;
  }
  return nullptr;
}

Node* Mapping::find(const Node& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &slots_[it->second].entry.second;
}

const Node* Mapping::find(const Node& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &slots_[it->second].entry.second;
}

const Node& Mapping::at(const Node& key) const {
  const Node* v = find(key);
  if (!v) throw LookupError("key not found: " + textForm(key));
  return *v;
}

void Mapping::set(Node key, Node value) {
  // A container key is refused because keyEquals and KeyHash would treat it by identity.
  if (key.isContainer()) throw ValueError(std::string("a ") + kindName(key.kind()) + " can not be a mapping key");
  if (Node* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // The index maps the key to the position of the slot appended next.
  index_.emplace(key, slots_.size());
  slots_.push_back({{std::move(key), std::move(value)}, true});
  ++live_;
}

bool Mapping::erase(const Node& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  Slot& slot = slots_[it->second];
  index_.erase(it);
  // Destroying the value may release other containers; it happens at the end of erase, once index,
  // slot and count agree.
  Entry dropped = std::move(slot.entry);  // released after the mapping is consistent again
  slot.entry = {};
  slot.live = false;
  --live_;
  std::size_t gaps = slots_.size() - live_;
  // For example, 40 slots with 10 live leave 30 gaps, more than 16 and more than 10, so the slots
  // are compacted; the floor of 16 keeps small mappings from compacting on every erase.
  if (gaps > 16 && gaps > live_) compact();
  return true;
}

void Mapping::compact() {
  std::vector<Slot> kept;
  kept.reserve(live_);
  for (Slot& slot : slots_)
    if (slot.live) kept.push_back(std::move(slot));
  slots_ = std::move(kept);
  // Slots moved, so each index entry is repointed to its key's new position.
  for (std::size_t i = 0; i < slots_.size(); ++i) index_.find(slots_[i].entry.first)->second = i;
}

void Mapping::moveToFront(const std::vector<Node>& keys) {
  std::vector<Slot> reordered;
  reordered.reserve(live_);
  std::vector<bool> taken(slots_.size(), false);
  for (const Node& k : keys) {
    auto it = index_.find(k);
    // Keys that are missing or listed twice are skipped; a key listed twice stays at its first
    // listed place.
    if (it != index_.end() && !taken[it->second]) {
      taken[it->second] = true;
      reordered.push_back(slots_[it->second]);
    }
  }
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].live && !taken[i]) reordered.push_back(std::move(slots_[i]));
  slots_ = std::move(reordered);
  for (std::size_t i = 0; i < slots_.size(); ++i) index_.find(slots_[i].entry.first)->second = i;
}

void Mapping::clear() {
  // The old slots are destroyed only when this function returns, after the mapping is already
  // empty and consistent.
  std::vector<Slot> dropped = std::move(slots_);
  slots_.clear();
  index_.clear();
  live_ = 0;
}

// ---- equality ----

bool deepEqual(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Null: return true;
    case Node::Kind::Bool: return a.asBool() == b.asBool();
    // Both are Int here, so this compares 64-bit and wide integers exactly.
    case Node::Kind::Int: return compareNumbers(a, b) == 0;
    case Node::Kind::Float: {
      double x = a.asFloat(), y = b.asFloat();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // 0.0 and -0.0 are not equal here, unlike with ==.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Node::Kind::Text: return a.asText() == b.asText();
    case Node::Kind::Timestamp: return a.asTimestamp() == b.asTimestamp();
    case Node::Kind::Bytes: return a.asBytes() == b.asBytes();
    case Node::Kind::List: {
      const List &x = a.asList(), &y = b.asList();
      // The same container is equal to itself without walking it.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!deepEqual(x[i], y[i])) return false;
      return true;
    }
    case Node::Kind::Mapping: {
      const Mapping &x = a.asMapping(), &y = b.asMapping();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (const auto& [key, value] : x) {
        // find matches keys by keyEquals, so 1 would match a stored true key.
        const Node* other = y.find(key);
        if (!other || !deepEqual(value, *other)) return false;
        auto it = std::find_if(y.begin(), y.end(), [&](const auto& e) { return keyEquals(e.first, key); });
        // The matched key must also have the same kind, so mappings keyed by 1 and by true differ.
        if (!deepEqual(key, it->first)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- text form ----

namespace {

class TextFormWriter {
 public:
  explicit TextFormWriter(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Scalars at the top in their plain form, texts quoted only inside containers.
  void top(const Node& n) {
    if (n.isContainer()) value(n);
    else append(scalarTextForm(n));
  }
  std::string take() { return std::move(out_); }

 private:
  void append(std::string_view s) {
    // The budget is checked before appending, so the output never exceeds maxBytes.
    if (out_.size() + s.size() > maxBytes_)
      throw RuntimeError("text form longer than " + std::to_string(maxBytes_) + " bytes");
    out_.append(s);
  }

  // Inside a container, texts are quoted so that [1] and ['1'] differ.
  void quoted(std::string_view s) {
    // Double quotes are used only when the text holds a single quote and no double quote: it's
    // prints as "it's".
    char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    std::string r(1, q);
    for (unsigned char c : s) {
      if (c == '\\') r += "\\\\";
      else if (c == static_cast<unsigned char>(q)) r += std::string("\\") + q;
      else if (c == '\n') r += "\\n";
      else if (c == '\r') r += "\\r";
      else if (c == '\t') r += "\\t";
      else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        r += buf;
      } else r += static_cast<char>(c);
    }
    r += q;
    append(r);
  }

  void value(const Node& n) {
    switch (n.kind()) {
      case Node::Kind::Text: quoted(n.asText()); return;
      case Node::Kind::Timestamp: quoted(formatTimestamp(n.asTimestamp())); return;
      case Node::Kind::List: {
        // A container that is already open on the current path is a cycle and prints as a marker.
        if (!enter(n)) return append("[...]");
        append("[");
        bool first = true;
        for (const Node& item : n.asList()) {
          if (!first) append(", ");
          first = false;
          value(item);
        }
        append("]");
        leave(n);
        return;
      }
      case Node::Kind::Mapping: {
        if (!enter(n)) return append("{...}");
        append("{");
        bool first = true;
        for (const auto& [k, v] : n.asMapping()) {
          if (!first) append(", ");
          first = false;
          value(k);
          append(": ");
          value(v);
        }
        append("}");
        leave(n);
        return;
      }
      default: append(scalarTextForm(n)); return;
    }
  }

  bool enter(const Node& n) {
    // open_ holds exactly the containers on the current path, so its size is the current depth.
    if (open_.size() >= kMaxDepth)
      throw RuntimeError("can not print a value that nests deeper than " + std::to_string(kMaxDepth) + " levels");
    // insert fails when the container is already open, that is, when it contains itself.
    return open_.insert(n.containerId()).second;
  }
  void leave(const Node& n) { open_.erase(n.containerId()); }

  std::size_t maxBytes_;
  std::string out_;
  std::unordered_set<const void*> open_;  // containers being printed, to stop at cycles
};

}  // namespace

std::string textForm(const Node& n, std::size_t maxBytes) {
  TextFormWriter w(maxBytes);
  w.top(n);
  return w.take();
}

void clearReachable(const Node& root) {
  // The work list holds Node copies, so every container reached stays alive while the walk
  // proceeds.
  std::vector<Node> pending{root};
  std::vector<Node> all;
  std::unordered_set<const void*> seen;
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    // Scalars and containers already seen are skipped, which ends the walk on cycles and shared
    // containers.
    if (!n.isContainer() || !seen.insert(n.containerId()).second) continue;
    all.push_back(n);
    if (n.isList())
      for (const Node& item : n.asList()) pending.push_back(item);
    else
      for (const auto& [k, v] : n.asMapping()) pending.push_back(v);
  }
  // Children are kept alive by `all`, so clearing never recurses deeply.
  for (Node& n : all) {
    if (n.isList()) n.asList().items.clear();
    else n.asMapping().clear();
  }
}

}  // namespace utils_config
