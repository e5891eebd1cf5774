#include "utils_config/load_context.hpp"

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_config/config_dirs.hpp"
#include "utils_config/scalar_resolver.hpp"
#include "utils_base/utf8.hpp"

namespace utils_config {

using utils_base::LookupError;
using utils_base::RuntimeError;
using utils_base::ValueError;

// ---- budget ----

void LoadBudget::charge(std::uint64_t steps) {
  steps_ += steps;
  if (steps_ > maxWorkSteps)
    throw RuntimeError("configuration load gave up after " + std::to_string(maxWorkSteps) +
                       " steps of work (alias or reference fan-out?)");
}

void LoadBudget::countFile(const struct stat& info, std::size_t textBytes, const std::string& path) {
  if (files_.emplace(info.st_dev, info.st_ino).second && files_.size() > kMaxDistinctFiles)
    throw RuntimeError("configuration load read more than " + std::to_string(kMaxDistinctFiles) +
                       " distinct files at " + path);
  charge(1 + textBytes / kBytesPerWorkStep);
}

LoadBudget::Nesting::Nesting(LoadBudget& budget, const std::string& filename) : budget_(budget) {
  if (budget_.nestedLoads_ >= kMaxNestedLoads)
    throw RuntimeError("configuration files nest more than " + std::to_string(kMaxNestedLoads) +
                       " loads deep at " + filename + " (files that refer to each other in a circle?)");
  ++budget_.nestedLoads_;
}

LoadBudget::WalkLevel::WalkLevel(LoadBudget& budget) : budget_(budget) {
  if (budget_.walkDepth_ >= kMaxWalkDepth)
    throw RuntimeError("configuration nests deeper than " + std::to_string(kMaxWalkDepth) +
                       " levels (a container that contains itself?)");
  ++budget_.walkDepth_;
}

// ---- context ----

LoadContext::LoadContext(std::string filename_, std::optional<std::string> search_path_,
                         std::vector<std::string> skip_keys_regex_, LoadBudget& budget, LoadedFiles& files)
    : filename(std::move(filename_)),
      search_path(std::move(search_path_)),
      skip_keys_regex(std::move(skip_keys_regex_)),
      budget_(budget),
      files_(files) {}

bool LoadContext::isSkipped(const Node& key) const {
  if (skip_keys_regex.empty()) return false;
  if (!key.isText())
    throw RuntimeError("key " + textForm(key) + " is a " + kindName(key.kind()) +
                       ", not a text: can not test it for skip prefixes");
  for (const std::string& prefix : skip_keys_regex)
    if (key.asText().starts_with(prefix)) return true;
  return false;
}

void LoadContext::walk(const Node& node, bool delete_skip) {
  LoadBudget::WalkLevel level(budget_);
  // Templates can nest a tree deeper than the reader allows; what a load
  // returns stays within the limit that every writer and reader keeps.
  if (stack_current_node.size() >= kMaxDepth)
    throw RuntimeError("configuration nests deeper than " + std::to_string(kMaxDepth) +
                       " levels (a container that contains itself?)");
  stack_current_node.push_back(node);
  if (node.isMapping()) {
    // A snapshot: keys removed or added below do not change this pass.
    std::vector<Mapping::Entry> pairs = node.asMapping().entries();
    for (const auto& [key, value] : pairs) {
      budget_.charge(1);
      if (isSkipped(key)) {
        utils_base::logger.debug("skip node: " + key.asText());
        if (delete_skip) node.asMapping().erase(key);
        continue;
      }
      if (value.isMapping() && value.asMapping().contains(Node("__merge__"))) mergeTemplate(value);
      if (value.isContainer()) walk(value, delete_skip);
      else processNode(node, value, key);
    }
  } else if (node.isList()) {
    // By index, as the list may grow while it is walked.
    List& list = node.asList();
    for (std::size_t i = 0; i < list.size(); ++i) {
      budget_.charge(1);
      Node element = list[i];
      if (element.isContainer()) walk(element, delete_skip);
      else processNode(node, element, Node(static_cast<std::int64_t>(i)));
    }
  }
  stack_current_node.pop_back();
}

void LoadContext::mergeTemplate(const Node& value) {
  const Node& spec = *value.asMapping().find(Node("__merge__"));
  if (!spec.isText()) throw RuntimeError(std::string("__merge__ holds a ") + kindName(spec.kind()) + ", not a text");
  // "{{ path }}": the braces are dropped unchecked.
  std::string mergeKey(utils_base::utf8::stripSpace(utils_base::utf8::slice(spec.asText(), 2, 2)));
  std::optional<Node> found;
  // The merging mapping itself is not searched: it is not on the stack yet.
  for (auto it = stack_current_node.rbegin(); it != stack_current_node.rend(); ++it) {
    try {
      found = getNode(mergeKey, *it);
      break;
    } catch (const LookupError&) {
    }
  }
  if (!found || found->isNull()) throw LookupError("merge key " + mergeKey + " can not found");
  if (!found->isMapping())
    throw RuntimeError("merge template " + mergeKey + " is a " + kindName(found->kind()) + ", not a mapping");
  Node copy = Node::newMapping();
  for (const auto& [k, v] : found->asMapping()) copy.asMapping().set(k, v);
  dict_merge(value, copy);
  value.asMapping().erase(Node("__merge__"));
}

void LoadContext::dict_merge(const Node& dst, const Node& src) {
  LoadBudget::WalkLevel level(budget_);  // template mappings can be as deep as the tree
  Mapping& target = dst.asMapping();
  std::vector<Mapping::Entry> pairs = src.asMapping().entries();  // dst may be src
  std::vector<Node> srcKeys;
  for (const auto& [key, v] : pairs) {
    budget_.charge(1);
    srcKeys.push_back(key);
    Node* w = target.find(key);
    if (!w) {
      target.set(key, v);
    } else if (v.isMapping()) {
      if (!w->isMapping())
        throw RuntimeError("can not merge a mapping into a " + std::string(kindName(w->kind())) + " at key " +
                           textForm(key));
      dict_merge(*w, v);
    } else if (v.isList()) {
      if (!w->isList())
        throw RuntimeError("can not extend a " + std::string(kindName(w->kind())) + " with a list at key " +
                           textForm(key));
      std::vector<Node> added = v.asList().items;  // w may be v
      budget_.charge(added.size());
      for (Node& item : added) w->asList().push_back(std::move(item));
    } else if (v.isNull() || v.isText() || v.kind() == Node::Kind::Int || v.kind() == Node::Kind::Float) {
      // The mapping's own value wins.
    } else {
      throw ValueError("can not merge no dict/list/tuple: " + textForm(v));
    }
  }
  target.moveToFront(srcKeys);
}

namespace {

// Membership as the lookup needs it: a mapping's keys; the text elements of
// a list; the substrings of a text; any other kind can not be searched.
bool containsPart(const Node& node, const std::string& part) {
  switch (node.kind()) {
    case Node::Kind::Mapping: return node.asMapping().contains(Node(part));
    case Node::Kind::List:
      for (const Node& item : node.asList())
        if (item.isText() && item.asText() == part) return true;
      return false;
    case Node::Kind::Text: return node.asText().find(part) != std::string::npos;
    default:
      throw RuntimeError("can not look up '" + part + "' in a " + kindName(node.kind()) + " (" + textForm(node) + ")");
  }
}

Node valueUnder(const Node& node, const std::string& part) {
  if (!node.isMapping())
    throw RuntimeError("can not take '" + part + "' from a " + kindName(node.kind()) + ": paths go through mappings only");
  return *node.asMapping().find(Node(part));
}

// "a.b.c" -> a, b, c; there is no escape for "."; "" gives one empty part.
std::vector<std::string> splitPath(const std::string& desc) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    std::size_t dot = desc.find('.', from);
    parts.push_back(desc.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) return parts;
    from = dot + 1;
  }
}

std::string joinParts(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += (i > from ? "." : "") + parts[i];
  return out;
}

}  // namespace

const std::vector<std::string>& LoadContext::fileSearchFolders() {
  // Made once per load: a load references its neighbours many times.
  if (!searchFolders_) {
    std::vector<std::string> folders{realFolderPath(utils_base::dirname(filename))};
    for (const auto* list : {&search_path, &CONFIG_DIR})
      if (*list)
        for (std::string& f : splitFolderList(**list)) folders.push_back(std::move(f));
    searchFolders_ = std::move(folders);
  }
  return *searchFolders_;
}

const std::string& LoadContext::realFolderOf(const std::string& path) {
  std::string folder = utils_base::dirname(path);
  auto it = realFolders_.find(folder);
  if (it == realFolders_.end()) it = realFolders_.emplace(folder, realFolderPath(folder)).first;
  return it->second;
}

Node LoadContext::loadReferencedFile(const std::string& path, const struct stat& info) {
  LoadedFileKey key(info, realFolderOf(path));
  if (const LoadedFiles::Result* known = files_.find(key)) {
    if (known->lookupError) std::rethrow_exception(known->lookupError);
    return known->tree;
  }
  // A file that is being loaded further up is not stored yet: a path back
  // into it loads it again, and such a circle ends at the nesting limit.
  std::optional<struct stat> opened;
  try {
    Node tree = loadYAMLInBudget(path, std::nullopt, {"__template__"}, Node(), budget_, files_, &opened);
    if (opened) files_.store(LoadedFileKey(*opened, key.folder), {tree, nullptr});
    return tree;
  } catch (const LookupError&) {
    if (opened) files_.store(LoadedFileKey(*opened, key.folder), {Node(), std::current_exception()});
    throw;
  }
}

Node LoadContext::getNode(const std::string& desc, const Node& start) {
  std::vector<std::string> parts = splitPath(desc);
  Node node = start;
  bool inLoadedFile = false;  // `node` lies in a stored tree: what is returned must be a copy
  std::size_t i = 0;
  while (true) {
    budget_.charge(1);
    const std::string& first = parts[i];
    bool last = i + 1 == parts.size();
    if (containsPart(node, first)) {
      if (last) return inLoadedFile ? copyTree(valueUnder(node, first), budget_) : valueUnder(node, first);
      node = valueUnder(node, first);
      ++i;
      continue;
    }
    std::optional<Node> loaded;
    for (const std::string& folder : fileSearchFolders()) {
      std::string candidate = folder + "/" + first + ".yaml";
      budget_.charge(kFileProbeSteps);
      struct stat info;
      if (::stat(candidate.c_str(), &info) != 0) continue;
      utils_base::logger.debug("try to load " + candidate);
      loaded = loadReferencedFile(candidate, info);
      break;
    }
    if (!loaded) throw LookupError("var \"" + joinParts(parts, i) + "\" can not found");
    node = *loaded;
    inLoadedFile = true;
    if (last) {
      // The rest of a path that only named a file is the empty path.
      parts = {""};
      i = 0;
    } else {
      ++i;
    }
  }
}

}  // namespace utils_config
