#include "utils_config/config_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "utils_base/text_utils.hpp"
#include "utils_config/scalar_resolver.hpp"

namespace utils_config {

using utils_base::LookupError;
using utils_base::RuntimeError;
using utils_base::ValueError;

Node::Node(MappingPtr m) : value_(std::move(m)) {
  if (!std::get<MappingPtr>(value_)) value_ = std::monostate{};
}

Node::Node(ListPtr l) : value_(std::move(l)) {
  if (!std::get<ListPtr>(value_)) value_ = std::monostate{};
}

Node Node::newMapping() { return Node(std::make_shared<Mapping>()); }
Node Node::newList() { return Node(std::make_shared<List>()); }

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
  return std::get<std::int64_t>(value_);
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
  return asMapping().find(Node(key));
}

std::optional<std::string> Node::textAt(std::string_view key) const {
  const Node* v = find(key);
  if (!v || v->isNull()) return std::nullopt;
  if (v->isText()) return v->asText();
  if (v->isContainer())
    throw ValueError("key " + std::string(key) + " holds a " + kindName(v->kind()) + ", not a text");
  return textForm(*v);
}

// ---- keys ----

namespace {

bool isNumber(const Node& n) {
  auto k = n.kind();
  return k == Node::Kind::Bool || k == Node::Kind::Int || k == Node::Kind::Float;
}

// Exact comparison of an integer and a double (no rounding of either).
bool intEqualsDouble(std::int64_t i, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

std::int64_t numberAsInt(const Node& n) { return n.kind() == Node::Kind::Bool ? n.asBool() : n.asInt(); }

}  // namespace

bool keyEquals(const Node& a, const Node& b) {
  if (isNumber(a) && isNumber(b)) {
    bool aFloat = a.kind() == Node::Kind::Float, bFloat = b.kind() == Node::Kind::Float;
    if (aFloat && bFloat) return a.asFloat() == b.asFloat();
    if (aFloat) return intEqualsDouble(numberAsInt(b), a.asFloat());
    if (bFloat) return intEqualsDouble(numberAsInt(a), b.asFloat());
    return numberAsInt(a) == numberAsInt(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Null: return true;
    case Node::Kind::Text: return a.asText() == b.asText();
    case Node::Kind::Timestamp: return a.asTimestamp() == b.asTimestamp();
    case Node::Kind::Bytes: return a.asBytes() == b.asBytes();
    default: return a.containerId() == b.containerId();
  }
}

// ---- Mapping ----

std::optional<std::size_t> Mapping::indexOf(const Node& key) const {
  if (key.isText()) {
    auto it = textIndex_.find(key.asText());
    if (it == textIndex_.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (keyEquals(entries_[i].first, key)) return i;
  return std::nullopt;
}

Node* Mapping::find(const Node& key) {
  auto i = indexOf(key);
  return i ? &entries_[*i].second : nullptr;
}

const Node* Mapping::find(const Node& key) const {
  auto i = indexOf(key);
  return i ? &entries_[*i].second : nullptr;
}

const Node& Mapping::at(const Node& key) const {
  const Node* v = find(key);
  if (!v) throw LookupError("key not found: " + textForm(key));
  return *v;
}

void Mapping::set(Node key, Node value) {
  if (key.isContainer()) throw ValueError(std::string("a ") + kindName(key.kind()) + " can not be a mapping key");
  if (auto i = indexOf(key)) {
    entries_[*i].second = std::move(value);
    return;
  }
  if (key.isText()) textIndex_.emplace(key.asText(), entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Mapping::erase(const Node& key) {
  auto i = indexOf(key);
  if (!i) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  rebuildIndex();
  return true;
}

void Mapping::moveToFront(const std::vector<Node>& keys) {
  std::vector<Entry> reordered;
  std::vector<bool> taken(entries_.size(), false);
  reordered.reserve(entries_.size());
  for (const Node& k : keys) {
    auto i = indexOf(k);
    if (i && !taken[*i]) {
      taken[*i] = true;
      reordered.push_back(entries_[*i]);
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (!taken[i]) reordered.push_back(std::move(entries_[i]));
  entries_ = std::move(reordered);
  rebuildIndex();
}

void Mapping::clear() {
  entries_.clear();
  textIndex_.clear();
}

void Mapping::rebuildIndex() {
  textIndex_.clear();
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first.isText()) textIndex_.emplace(entries_[i].first.asText(), i);
}

// ---- equality ----

bool deepEqual(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Null: return true;
    case Node::Kind::Bool: return a.asBool() == b.asBool();
    case Node::Kind::Int: return a.asInt() == b.asInt();
    case Node::Kind::Float: {
      double x = a.asFloat(), y = b.asFloat();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Node::Kind::Text: return a.asText() == b.asText();
    case Node::Kind::Timestamp: return a.asTimestamp() == b.asTimestamp();
    case Node::Kind::Bytes: return a.asBytes() == b.asBytes();
    case Node::Kind::List: {
      const List &x = a.asList(), &y = b.asList();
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
        const Node* other = y.find(key);
        if (!other || !deepEqual(value, *other)) return false;
        auto it = std::find_if(y.begin(), y.end(), [&](const auto& e) { return keyEquals(e.first, key); });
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
    if (out_.size() + s.size() > maxBytes_)
      throw RuntimeError("text form longer than " + std::to_string(maxBytes_) + " bytes");
    out_.append(s);
  }

  // Inside a container, texts are quoted so that [1] and ['1'] differ.
  void quoted(std::string_view s) {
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

  bool enter(const Node& n) { return open_.insert(n.containerId()).second; }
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
  std::vector<Node> pending{root};
  std::vector<Node> all;
  std::unordered_set<const void*> seen;
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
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
