/*
 * Turns YAML text into a Node tree by pulling libyaml events and building containers on a stack of
 * Frames, one per open list or mapping. Each scalar, alias or ended container goes to add, which
 * places it in the innermost frame as a list item, a mapping key or a mapping value. anchors_ maps
 * names to built nodes so an alias re-adds the same Node. open_ catches aliases to unfinished
 * containers, and extents_ keeps sizes and heights so that expanded aliases and merge keys stay
 * within kMaxNesting and kMaxExpandedNodes. A second document in the stream fails.
 */
#include "utils_config/yaml_reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils_config/scalar_resolver.hpp"

namespace utils_config {

namespace {

class Parser {
 public:
  // libyaml reads `text` in place: the caller keeps it alive while parsing.
  explicit Parser(std::string_view text) {
    // yaml_parser_initialize fails only when memory runs out, hence bad_alloc.
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    // Only an event filled by a successful parse is freed, because a failed parse leaves nothing
    // to free.
    if (valid_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  // False on a parse error (the parser then holds the problem).
  bool parseNext(yaml_parser_t* parser) {
    valid_ = yaml_parser_parse(parser, &event_) != 0;
    return valid_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool valid_ = false;
};

// libyaml gives null for an absent tag or anchor, which is read here as empty.
std::string text(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The nodes and the levels of containers below a node, aliases expanded.
struct Extent {
  // The node itself counts in size.
  std::uint64_t size = 1;
  std::size_t height = 0;  // 0 for a scalar
};

struct Frame {
  Node container;
  bool isMapping = false;
  std::uint64_t size = 1;  // nodes below, aliases counted at each place
  std::size_t height = 1;  // levels of containers, this one included, aliases expanded
  // haveKey means the next node completes a pair with key. Merged and own pairs are kept apart
  // until the mapping ends.
  bool haveKey = false;
  bool keyIsMerge = false;
  Node key;
  std::vector<Mapping::Entry> mergedPairs;
  std::vector<Mapping::Entry> ownPairs;
};

class TreeBuilder {
 public:
  TreeBuilder(std::string_view input, std::string sourceName) : parser_(input), source_(std::move(sourceName)) {}

  Node build() {
    int documents = 0;
    while (true) {
      // A fresh Event each step is freed as soon as it is handled, even if a handler throws.
      Event event;
      if (!event.parseNext(parser_.get())) throw parseError();
      // Taken before handling, so every error reports the position of the event that caused it.
      mark_ = event->start_mark;
      switch (event->type) {
        // A stream with no document returns root_ as default-constructed.
        case YAML_STREAM_END_EVENT: return root_;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) fail("expected a single document in the stream, but found another document");
          break;
        case YAML_SCALAR_EVENT: onScalar(*event); break;
        case YAML_ALIAS_EVENT: onAlias(text(event->data.alias.anchor)); break;
        case YAML_SEQUENCE_START_EVENT:
          onStart(false, text(event->data.sequence_start.tag), text(event->data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          onStart(true, text(event->data.mapping_start.tag), text(event->data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: onEnd(); break;
        default: break;
      }
    }
  }

 private:
  std::string where() const {
    return source_ + ", line " + std::to_string(mark_.line + 1) + ", column " + std::to_string(mark_.column + 1);
  }
  [[noreturn]] void fail(const std::string& problem) const { throw YAMLError(problem + "\n  in " + where()); }

  YAMLError parseError() {
    const yaml_parser_t* p = parser_.get();
    std::string msg;
    if (p->context) msg += std::string(p->context) + "\n  ";
    msg += p->problem ? p->problem : "unknown YAML error";
    mark_ = p->problem_mark;
    return YAMLError(msg + "\n  in " + where());
  }

  void onScalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    std::string tag = text(s.tag);
    Node node;
    bool isMerge = false;
    try {
      if (tag.empty()) {
        if (s.plain_implicit) {
          // A plain "<<" is kept as text but flagged, so add can treat it as a merge key.
          isMerge = isMergeKeyText(value);
          node = isMerge ? Node(std::string(value)) : resolvePlainScalar(value);
        } else {
          // Quoted and block scalars without a tag are always texts.
          node = Node(std::string(value));
        }
      } else if (tag == "!") {
        node = Node(std::string(value));
      } else if (tag == std::string(kYamlTagPrefix) + "merge") {
        isMerge = true;
        node = Node(std::string(value));
      } else {
        node = constructTaggedScalar(tag, value);
      }
    } catch (const utils_base::ValueError& err) {
      // A ValueError keeps its type and gains the position, while a RuntimeError becomes a
      // YAMLError through fail.
      throw utils_base::ValueError(std::string(err.what()) + "\n  in " + where());
    } catch (const utils_base::RuntimeError& err) {
      fail(err.what());
    }
    std::string anchor = text(s.anchor);
    // A repeated anchor name replaces the earlier node, so later aliases refer to the newest one.
    if (!anchor.empty()) anchors_[anchor] = node;
    add(std::move(node), Extent{1, 0}, isMerge);
  }

  void onAlias(const std::string& anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail("found undefined alias '" + anchor + "'");
    const Node& target = it->second;
    Extent extent{1, 0};
    if (target.isContainer()) {
      // The anchored container has not ended yet, so the alias lies inside it.
      if (open_.count(target.containerId()))
        fail("found recursive alias '" + anchor + "': a container can not contain itself");
      // The recorded extent is what each alias adds, e.g. a container of 10 nodes aliased 3 times
      // adds 30.
      extent = extents_.at(target.containerId());
      // The value of a merge key is not kept itself, only its values.
      bool mergeValue = !stack_.empty() && stack_.back().isMapping && stack_.back().haveKey && stack_.back().keyIsMerge;
      // Expanding stacks the alias's height on the current depth, and a merge value's own level is
      // not counted. E.g. at depth 3 a merged mapping of height 2 needs 3 + 2 - 1 = 4.
      if (stack_.size() + extent.height - (mergeValue ? 1 : 0) > kMaxNesting)
        fail("alias '" + anchor + "' nests deeper than " + std::to_string(kMaxNesting) + " levels once expanded");
      sawAlias_ = true;
    }
    add(target, extent, false);
  }

  void onStart(bool isMapping, const std::string& tag, const std::string& anchor) {
    // A container starting where a key is expected is refused before it is built.
    if (!stack_.empty() && stack_.back().isMapping && !stack_.back().haveKey)
      fail(std::string("found unhashable key: a ") + (isMapping ? "mapping" : "list") + " can not be a key");
    if (stack_.size() >= kMaxNesting) fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    std::string wanted = std::string(kYamlTagPrefix) + (isMapping ? "map" : "seq");
    if (!tag.empty() && tag != "!" && tag != wanted)
      fail("could not determine a constructor for the tag '" + tag + "'");
    Frame f;
    f.isMapping = isMapping;
    f.container = isMapping ? Node::newMapping() : Node::newList();
    // The anchor is registered at the start, so an alias inside the container finds it open and is
    // reported as recursive, not undefined.
    if (!anchor.empty()) anchors_[anchor] = f.container;
    open_.insert(f.container.containerId());
    stack_.push_back(std::move(f));
  }

  void onEnd() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.isMapping) {
      Mapping& m = f.container.asMapping();
      // Merged pairs are set first and own pairs after, so for a key set by both, the own pair is
      // set last.
      for (auto& [k, v] : f.mergedPairs) m.set(k, v);
      for (auto& [k, v] : f.ownPairs) m.set(k, v);
    }
    open_.erase(f.container.containerId());
    Extent extent{f.size, f.height};
    // Recorded once the container ends, so later aliases to it know its size and height.
    extents_[f.container.containerId()] = extent;
    add(std::move(f.container), extent, false);
  }

  void add(Node value, Extent extent, bool isMergeKey) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    std::uint64_t size = extent.size;
    // Size counts every node once per place it appears, aliases included.
    f.size += size;
    bool mergeValue = f.isMapping && f.haveKey && f.keyIsMerge;
    // A merged mapping's own level is not kept: merge() counts its values.
    if (!mergeValue) f.height = std::max(f.height, 1 + extent.height);
    if (!f.isMapping) {
      f.container.asList().push_back(std::move(value));
    } else if (!f.haveKey) {
      // Reached by an alias to a container in key position; a container starting there already
      // fails in onStart.
      if (value.isContainer()) fail("found unhashable key: a container can not be a key");
      f.key = std::move(value);
      f.keyIsMerge = isMergeKey;
      f.haveKey = true;
    } else {
      f.haveKey = false;
      if (f.keyIsMerge) {
        f.size += size;  // the merged pairs are a second copy of the value's nodes
        sawAlias_ = true;
        merge(f, value);
      } else {
        // A merge-flagged scalar in value position, as in "a: <<", fails as an unknown tag would.
        if (isMergeKey) fail("could not determine a constructor for the tag 'tag:yaml.org,2002:merge'");
        f.ownPairs.emplace_back(std::move(f.key), std::move(value));
      }
    }
    // Checked after every add, so loading stops as soon as the count passes the limit.
    if (f.size > kMaxExpandedNodes)
      fail("document too large: more than " + std::to_string(kMaxExpandedNodes) + " nodes" +
           (sawAlias_ ? " once aliases and merge keys are expanded" : ""));
  }

  // The height of an ended container.
  std::size_t heightOf(const Node& container) const { return extents_.at(container.containerId()).height; }

  // "<<: *a" takes a's pairs; "<<: [*a, *b]" takes b's, then a's, so that the
  // first mapping listed wins.
  void merge(Frame& f, const Node& value) {
    if (value.isMapping()) {
      for (const auto& e : value.asMapping()) f.mergedPairs.push_back(e);
      // The merged mapping's height counts without adding one, since its own level is not kept.
      f.height = std::max(f.height, heightOf(value));
    } else if (value.isList()) {
      const List& list = value.asList();
      // Every item is checked before any pair is taken, so a bad item fails without partial
      // merging.
      for (const Node& item : list)
        if (!item.isMapping())
          fail(std::string("expected a mapping for merging, but found a ") + kindName(item.kind()));
      for (auto it = list.items.rbegin(); it != list.items.rend(); ++it) {
        for (const auto& e : it->asMapping()) f.mergedPairs.push_back(e);
        f.height = std::max(f.height, heightOf(*it));
      }
    } else {
      fail(std::string("expected a mapping or list of mappings for merging, but found a ") +
           kindName(value.kind()));
    }
  }

  Parser parser_;
  std::string source_;
  yaml_mark_t mark_{};
  Node root_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Node> anchors_;
  std::unordered_set<const void*> open_;                  // containers not yet ended
  std::unordered_map<const void*, Extent> extents_;  // of ended containers
  bool sawAlias_ = false;  // whether aliases or merge keys add to the node counts
};

}  // namespace

Node readYAML(std::string_view input, const std::string& sourceName) {
  TreeBuilder builder(input, sourceName);
  return builder.build();
}

}  // namespace utils_config
