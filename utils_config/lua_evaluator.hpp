#pragma once
// The evaluator for back-quoted expressions in configuration texts: one Lua
// 5.4 expression in a fresh, sandboxed state.
//
// Offered: Lua's base functions without load, loadfile, dofile, require,
// collectgarbage, print, pcall, xpcall and setmetatable (so no finalizer can
// run user code where no limit reaches it); the string (without dump and the
// pattern functions find, match, gmatch, gsub, whose backtracking is not
// bounded by the instruction limit), math, table and utf8 libraries;
// os.getenv (read only); logger.debug and logger.info; and the scope names
// below. Configuration containers appear as read-only values indexed like the
// tree (lists from 0, mappings by key) with # and pairs(). An integer beyond
// 64 bits, which no Lua number holds exactly, is seen as its decimal text (a
// Lua string: "89014103211118510720", every digit kept), so that comparing,
// concatenating or returning it loses nothing; arithmetic on it follows Lua's
// coercion of texts to numbers and gives a float.
//
// Integers stay integers and floats floats (6/2 is 3.0, 9*9 is 81).
//
// Each evaluation is bounded by counts of its work, the same on every
// machine however fast or busy: kMaxInstructions Lua instructions,
// kMaxAllocatedBytes bytes allocated in all and kMaxMemory bytes in use at
// once. Its instructions (one step per hundred), the bytes it allocates and a
// fixed cost for the fresh state are charged to the load's work budget
// (load_context.hpp). A wall-clock guard per evaluation (kExpressionTimeGuard)
// stops only what those counts can not see, time inside single library calls
// such as comparisons of long texts.
//
// Throws RuntimeError naming the expression for a syntax or run-time error, a
// limit, or a result that is a Lua table or function; an error thrown by
// getNode inside the expression (a LookupError, say) passes through with its
// own kind.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils_config/config_tree.hpp"
#include "utils_config/load_context.hpp"

namespace utils_config {

inline constexpr std::uint64_t kMaxInstructions = 1'000'000;
inline constexpr std::size_t kMaxMemory = 16u << 20;
inline constexpr std::uint64_t kMaxAllocatedBytes = 256u << 20;

// The names an expression sees.
struct ExpressionScope {
  Node node;          // the container holding the leaf
  Node key;           // the leaf's key, or its index in a list
  std::string item;   // the leaf's text after the references were replaced
  Node stack_current_node;  // a list of the enclosing containers, innermost last
  std::function<Node(const std::string&, const Node&)> getNode;
  std::string m;      // the expression's text between the back quotes
  std::int64_t poss = 0, pose = 0;  // the match's start and end offsets in item
  Node var_list;      // a list of [expression, matched text, result] so far
  std::optional<std::string> varname, strmatch;  // of the last reference, if any
  std::optional<Node> v;                         // its value
  std::string patten_var, patten_eval;
};

Node evaluateExpression(std::string_view expression, const ExpressionScope& scope, LoadBudget& budget);

}  // namespace utils_config
