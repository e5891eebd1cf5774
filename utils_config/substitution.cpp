// processNode: references "{{path}}" and back-quoted expressions in texts.
#include <cstring>
#include <optional>

#include "utils_config/load_context.hpp"
#include "utils_config/lua_evaluator.hpp"
#include "utils_config/scalar_resolver.hpp"
#include "utils_base/utf8.hpp"

namespace utils_config {

using utils_base::LookupError;
using utils_base::RuntimeError;

namespace {

// text.find(what, from) through the C library, whose search is fast on long
// texts (and is not slowed by coverage instrumentation in fuzzing builds).
std::size_t findText(std::string_view text, std::string_view what, std::size_t from) {
  if (from > text.size()) return std::string::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string::npos;
}

// One match, as offsets into the text it was found in.
struct Match {
  std::size_t start = 0, end = 0;  // delimiters included
  std::size_t innerStart = 0, innerEnd = 0;
  std::string_view whole(const std::string& text) const { return std::string_view(text).substr(start, end - start); }
  std::string_view inner(const std::string& text) const {
    return std::string_view(text).substr(innerStart, innerEnd - innerStart);
  }
};

// A match is looked up or evaluated and replaced: it is charged as work even
// before that, so that a text of a million references stops early.
constexpr std::uint64_t kMatchSteps = 4;

// Non-overlapping matches of open + shortest run without a line break +
// close, left to right: the patterns "{{(.*?)}}" and "`(.*?)`". Linear in the
// text: no stretch of it is searched twice.
std::vector<Match> findDelimited(const std::string& text, std::string_view open, std::string_view close,
                                 LoadBudget& budget) {
  std::vector<Match> matches;
  std::size_t pos = 0;
  std::size_t knownClose = std::string::npos;  // the first close at or after the last search's start
  while ((pos = findText(text, open, pos)) != std::string::npos) {
    std::size_t innerStart = pos + open.size();
    std::size_t closeAt = knownClose != std::string::npos && knownClose >= innerStart
                              ? knownClose
                              : findText(text, close, innerStart);
    if (closeAt == std::string::npos) break;
    knownClose = closeAt;
    const void* lineBreak = std::memchr(text.data() + innerStart, '\n', closeAt - innerStart);
    if (lineBreak) {
      // No close before the line break, so no match starts before it.
      pos = static_cast<std::size_t>(static_cast<const char*>(lineBreak) - text.data()) + 1;
      continue;
    }
    budget.charge(kMatchSteps);
    std::size_t end = closeAt + close.size();
    matches.push_back({pos, end, innerStart, closeAt});
    pos = end;
  }
  return matches;
}

// str.replace: every non-overlapping occurrence, left to right.
void replaceAll(std::string& text, std::string_view from, const std::string& to, LoadBudget& budget) {
  budget.charge(text.size() / kBytesPerWorkStep);  // the search, found or not
  std::size_t pos = 0, hit = findText(text, from, 0);
  if (hit == std::string::npos) return;
  std::string out;
  for (; hit != std::string::npos; hit = findText(text, from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
    if (out.size() > kMaxSubstitutedText)
      throw RuntimeError("text longer than " + std::to_string(kMaxSubstitutedText) + " bytes after substitution");
  }
  out.append(text, pos);
  if (out.size() > kMaxSubstitutedText)
    throw RuntimeError("text longer than " + std::to_string(kMaxSubstitutedText) + " bytes after substitution");
  budget.charge(out.size() / kBytesPerWorkStep);
  text = std::move(out);
}

// Sums what one text's references or expressions insert: each value is
// kept until all are replaced, so their total, not only each one, must stay
// within the text limit, and copying them is work like any other.
class InsertedText {
 public:
  InsertedText(const char* what, LoadBudget& budget) : what_(what), budget_(budget) {}
  void add(const std::string& value) {
    total_ += value.size();
    if (total_ > kMaxSubstitutedText)
      throw RuntimeError(std::string("the ") + what_ + " of one text insert more than " +
                         std::to_string(kMaxSubstitutedText) + " bytes");
    budget_.charge(value.size() / kBytesPerWorkStep);
  }

 private:
  const char* what_;
  LoadBudget& budget_;
  std::size_t total_ = 0;
};

Node listOfStack(const std::deque<Node>& stack) {
  Node list = Node::newList();
  for (const Node& n : stack) list.asList().push_back(n);
  return list;
}

}  // namespace

void LoadContext::processNode(const Node& node, const Node& item, const Node& key) {
  if (!item.isText()) return;
  const std::string& source = item.asText();
  std::string text = source;

  // References: every value is looked up before any text is replaced.
  std::vector<Match> refs = findDelimited(source, "{{", "}}", budget_);
  std::vector<std::string> values;
  std::optional<std::string> varname, strmatch;
  std::optional<Node> lastValue;
  InsertedText insertedByReferences("references", budget_);
  for (const Match& ref : refs) {
    std::string path(utils_base::utf8::stripSpace(ref.inner(source)));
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
    insertedByReferences.add(values.back());
    varname = path, strmatch = std::string(ref.whole(source)), lastValue = *found;
  }
  for (std::size_t i = refs.size(); i-- > 0;) replaceAll(text, refs[i].whole(source), values[i], budget_);

  // Expressions, in the text the references left; evaluated before any is replaced.
  const std::string afterReferences = text;
  std::vector<Match> exprs = findDelimited(afterReferences, "`", "`", budget_);
  std::vector<std::string> results;
  Node var_list = Node::newList();
  InsertedText insertedByExpressions("expressions", budget_);
  for (const Match& expr : exprs) {
    budget_.charge(text.size() / kBytesPerWorkStep);  // the scope gets a copy of the text
    ExpressionScope scope;
    scope.node = node;
    scope.key = key;
    scope.item = text;
    scope.stack_current_node = listOfStack(stack_current_node);
    scope.getNode = [this](const std::string& desc, const Node& n) { return getNode(desc, n); };
    scope.m = expr.inner(afterReferences);
    scope.poss = static_cast<std::int64_t>(expr.start);
    scope.pose = static_cast<std::int64_t>(expr.end);
    scope.var_list = var_list;
    scope.varname = varname, scope.strmatch = strmatch, scope.v = lastValue;
    scope.patten_var = patten_var, scope.patten_eval = patten_eval;
    Node result = evaluateExpression(utils_base::utf8::stripSpace(expr.inner(afterReferences)), scope, budget_);
    results.push_back(textForm(result, kMaxSubstitutedText));
    insertedByExpressions.add(results.back());
    Node entry = Node::newList();
    for (const Node& part : {Node(expr.inner(afterReferences)), Node(expr.whole(afterReferences)), result})
      entry.asList().push_back(part);
    var_list.asList().push_back(entry);
  }
  for (std::size_t i = exprs.size(); i-- > 0;)
    replaceAll(text, exprs[i].whole(afterReferences), results[i], budget_);

  if (node.isMapping()) {
    node.asMapping().set(key, Node(std::move(text)));
  } else if (node.isList()) {
    List& list = node.asList();
    auto index = static_cast<std::size_t>(key.asInt());
    if (index < list.size()) list[index] = Node(std::move(text));
  }
}

}  // namespace utils_config
