// processNode: references "{{path}}" and back-quoted expressions in texts.
#include <optional>

#include "utils_config/load_context.hpp"
#include "utils_config/lua_evaluator.hpp"
#include "utils_config/scalar_resolver.hpp"

namespace utils_config {

using utils_base::LookupError;
using utils_base::RuntimeError;

namespace {

struct Match {
  std::string whole;  // delimiters included
  std::string inner;
  std::size_t start = 0, end = 0;
};

// Non-overlapping matches of open + shortest run without a line break +
// close, left to right: the patterns "{{(.*?)}}" and "`(.*?)`".
std::vector<Match> findDelimited(const std::string& text, std::string_view open, std::string_view close) {
  std::vector<Match> matches;
  std::size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string::npos) {
    std::size_t innerStart = pos + open.size();
    std::size_t closeAt = text.find(close, innerStart);
    std::size_t lineEnd = text.find('\n', innerStart);
    if (closeAt == std::string::npos) break;
    if (lineEnd < closeAt) {
      ++pos;  // no match can start here; the next one may
      continue;
    }
    std::size_t end = closeAt + close.size();
    matches.push_back({text.substr(pos, end - pos), text.substr(innerStart, closeAt - innerStart), pos, end});
    pos = end;
  }
  return matches;
}

// str.replace: every non-overlapping occurrence, left to right.
void replaceAll(std::string& text, const std::string& from, const std::string& to, LoadBudget& budget) {
  std::string out;
  std::size_t pos = 0, hit;
  while ((hit = text.find(from, pos)) != std::string::npos) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    if (out.size() > kMaxSubstitutedText)
      throw RuntimeError("text longer than " + std::to_string(kMaxSubstitutedText) + " bytes after substitution");
  }
  out.append(text, pos);
  if (out.size() > kMaxSubstitutedText)
    throw RuntimeError("text longer than " + std::to_string(kMaxSubstitutedText) + " bytes after substitution");
  budget.charge(out.size() / 64);
  text = std::move(out);
}

Node listOfStack(const std::deque<Node>& stack) {
  Node list = Node::newList();
  for (const Node& n : stack) list.asList().push_back(n);
  return list;
}

}  // namespace

void LoadContext::processNode(const Node& node, const Node& item, const Node& key) {
  if (!item.isText()) return;
  std::string text = item.asText();

  // References: every value is looked up before any text is replaced.
  std::vector<Match> refs = findDelimited(text, "{{", "}}");
  std::vector<std::string> values;
  std::optional<std::string> varname, strmatch;
  std::optional<Node> lastValue;
  for (const Match& ref : refs) {
    std::string path(stripWhitespace(ref.inner));
    std::optional<Node> found;
    for (auto it = stack_current_node.rbegin(); it != stack_current_node.rend(); ++it) {
      try {
        found = getNode(path, *it);
        break;
      } catch (const LookupError&) {
      }
    }
    if (!found || found->isNull()) throw LookupError("var " + path + " can not found");
    values.push_back(textForm(*found, kMaxSubstitutedText));
    varname = path, strmatch = ref.whole, lastValue = *found;
  }
  for (std::size_t i = refs.size(); i-- > 0;) replaceAll(text, refs[i].whole, values[i], budget_);

  // Expressions, in the text the references left; evaluated before any is replaced.
  std::vector<Match> exprs = findDelimited(text, "`", "`");
  std::vector<std::string> results;
  Node var_list = Node::newList();
  for (const Match& expr : exprs) {
    ExpressionScope scope;
    scope.node = node;
    scope.key = key;
    scope.item = text;
    scope.stack_current_node = listOfStack(stack_current_node);
    scope.getNode = [this](const std::string& desc, const Node& n) { return getNode(desc, n); };
    scope.m = expr.inner;
    scope.poss = static_cast<std::int64_t>(expr.start);
    scope.pose = static_cast<std::int64_t>(expr.end);
    scope.var_list = var_list;
    scope.varname = varname, scope.strmatch = strmatch, scope.v = lastValue;
    scope.patten_var = patten_var, scope.patten_eval = patten_eval;
    Node result = evaluateExpression(stripWhitespace(expr.inner), scope, budget_);
    results.push_back(textForm(result, kMaxSubstitutedText));
    Node entry = Node::newList();
    for (const Node& part : {Node(expr.inner), Node(expr.whole), result}) entry.asList().push_back(part);
    var_list.asList().push_back(entry);
  }
  for (std::size_t i = exprs.size(); i-- > 0;) replaceAll(text, exprs[i].whole, results[i], budget_);

  if (node.isMapping()) {
    node.asMapping().set(key, Node(std::move(text)));
  } else if (node.isList()) {
    List& list = node.asList();
    auto index = static_cast<std::size_t>(key.asInt());
    if (index < list.size()) list[index] = Node(std::move(text));
  }
}

}  // namespace utils_config
