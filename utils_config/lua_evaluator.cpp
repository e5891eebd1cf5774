#include "utils_config/lua_evaluator.hpp"

#include <lua.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>

#include "utils_base/logger.hpp"
#include "utils_config/small_block_pool.hpp"

namespace utils_config {

using utils_base::RuntimeError;

namespace {

// Instructions between two checks of the limits: small enough that even
// instructions that compare or copy megabytes are checked often.
constexpr int kHookInterval = 100;
constexpr const char* kNodeMeta = "utils_config.Node";

// Per-evaluation state, reachable from Lua through the allocator's userdata.
struct Sandbox {
  SmallBlockPool pool;
  std::size_t used = 0;
  std::uint64_t instructions = 0;
  bool running = false;            // set up: what is allocated from now on is counted
  std::uint64_t allocated = 0;     // bytes allocated while running
  std::uint64_t allocatedCharged = 0;  // of those, charged to the load's budget so far
  std::string stopReason;      // a limit that ended the run
  std::exception_ptr pending;  // a C++ error raised under Lua, rethrown after
  LoadBudget* budget = nullptr;
  const ExpressionScope* scope = nullptr;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Charges the bytes allocated since the last charge to the load's budget.
  void chargeAllocated() {
    std::uint64_t bytes = allocated - allocatedCharged;
    allocatedCharged = allocated - bytes % kBytesPerWorkStep;
    budget->charge(bytes / kBytesPerWorkStep);
  }
};

Sandbox& sandboxOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return *static_cast<Sandbox*>(ud);
}

void* limitedAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* box = static_cast<Sandbox*>(ud);
  std::size_t old = ptr ? osize : 0;  // without a block, osize tells the kind of object
  if (nsize == 0) {
    box->used -= old;
    if (ptr) box->pool.free(ptr, old);
    return nullptr;
  }
  if (nsize > old) {
    if (box->used + (nsize - old) > kMaxMemory) return nullptr;
    if (box->running) {
      // Making and copying bytes is work the instruction count does not
      // see: one instruction can build megabytes.
      box->allocated += nsize - old;
      if (box->allocated > kMaxAllocatedBytes) {
        if (box->stopReason.empty())
          box->stopReason = "expression allocated more than " + std::to_string(kMaxAllocatedBytes) + " bytes";
        return nullptr;
      }
    }
  }
  void* block = box->pool.resize(ptr, old, nsize);
  if (block) box->used = box->used - old + nsize;
  return block;
}

class LuaState {
 public:
  explicit LuaState(Sandbox& box) : L_(lua_newstate(limitedAlloc, &box)) {
    if (!L_) throw std::bad_alloc();
  }
  ~LuaState() { lua_close(L_); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  lua_State* get() const { return L_; }

 private:
  lua_State* L_;
};

// Runs `body` and turns a C++ exception into a Lua error, keeping the
// exception to rethrow once Lua has unwound. Lua's own errors (not
// std::exception) pass through untouched.
template <typename Body>
int guarded(lua_State* L, Body body) {
  std::string message;
  try {
    return body();
  } catch (const std::exception& e) {
    sandboxOf(L).pending = std::current_exception();
    message = e.what();
  }
  return luaL_error(L, "%s", message.c_str());
}

void pushNode(lua_State* L, const Node& n);

Node* toProxy(lua_State* L, int idx) { return static_cast<Node*>(luaL_testudata(L, idx, kNodeMeta)); }

Node luaToNode(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return Node();
    case LUA_TBOOLEAN: return Node(lua_toboolean(L, idx) != 0);
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) return Node(static_cast<std::int64_t>(lua_tointeger(L, idx)));
      return Node(static_cast<double>(lua_tonumber(L, idx)));
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L, idx, &len);
      return Node(std::string(s, len));
    }
    default:
      if (Node* proxy = toProxy(L, idx)) return *proxy;
      throw RuntimeError(std::string("a Lua ") + luaL_typename(L, idx) + " is no configuration value");
  }
}

int proxyIndex(lua_State* L) {
  Node result;
  bool found = false;
  int rc = guarded(L, [&] {
    const Node& self = *static_cast<Node*>(luaL_checkudata(L, 1, kNodeMeta));
    if (self.isMapping()) {
      if (const Node* v = self.asMapping().find(luaToNode(L, 2))) result = *v, found = true;
    } else if (self.isList() && lua_isinteger(L, 2)) {
      lua_Integer i = lua_tointeger(L, 2);
      if (i >= 0 && static_cast<std::size_t>(i) < self.asList().size())
        result = self.asList()[static_cast<std::size_t>(i)], found = true;
    }
    return 0;
  });
  (void)rc;
  if (!found) lua_pushnil(L);
  else pushNode(L, result);
  return 1;
}

int proxyNewIndex(lua_State* L) { return luaL_error(L, "configuration values are read-only in expressions"); }

int proxyLen(lua_State* L) {
  const Node& self = *static_cast<Node*>(luaL_checkudata(L, 1, kNodeMeta));
  lua_pushinteger(L, static_cast<lua_Integer>(self.isMapping() ? self.asMapping().size() : self.asList().size()));
  return 1;
}

int proxyToString(lua_State* L) {
  std::string text;
  guarded(L, [&] {
    text = textForm(*static_cast<Node*>(luaL_checkudata(L, 1, kNodeMeta)), kMaxMemory / 2);
    return 0;
  });
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int proxyEq(lua_State* L) {
  Node* a = toProxy(L, 1);
  Node* b = toProxy(L, 2);
  lua_pushboolean(L, a && b && a->containerId() == b->containerId());
  return 1;
}

int proxyGc(lua_State* L) {
  static_cast<Node*>(luaL_checkudata(L, 1, kNodeMeta))->~Node();
  return 0;
}

// pairs(): (key, value) of a mapping in order, (index from 0, value) of a list.
int proxyNext(lua_State* L) {
  const Node& self = *static_cast<Node*>(luaL_checkudata(L, lua_upvalueindex(1), kNodeMeta));
  lua_Integer i = lua_tointeger(L, lua_upvalueindex(2));
  if (self.isMapping()) {
    // The upvalue is a slot cursor of the mapping, not an ordinal.
    std::size_t cursor = static_cast<std::size_t>(i);
    const Mapping::Entry* entry = self.asMapping().nextEntry(cursor);
    if (!entry) return 0;
    Node key = entry->first, value = entry->second;
    lua_pushinteger(L, static_cast<lua_Integer>(cursor));
    lua_replace(L, lua_upvalueindex(2));
    pushNode(L, key);
    pushNode(L, value);
  } else {
    if (i < 0 || static_cast<std::size_t>(i) >= self.asList().size()) return 0;
    lua_pushinteger(L, i + 1);
    lua_replace(L, lua_upvalueindex(2));
    Node value = self.asList()[static_cast<std::size_t>(i)];
    lua_pushinteger(L, i);
    pushNode(L, value);
  }
  return 2;
}

int proxyPairs(lua_State* L) {
  luaL_checkudata(L, 1, kNodeMeta);
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 0);
  lua_pushcclosure(L, proxyNext, 2);
  lua_pushnil(L);
  lua_pushnil(L);
  return 3;
}

void pushNode(lua_State* L, const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Null: lua_pushnil(L); return;
    case Node::Kind::Bool: lua_pushboolean(L, n.asBool()); return;
    case Node::Kind::Int:
      // Lua has no integer beyond 64 bits, and a float would drop digits.
      if (const WideInt* wide = n.wideInt()) lua_pushlstring(L, wide->decimal.data(), wide->decimal.size());
      else lua_pushinteger(L, n.asInt());
      return;
    case Node::Kind::Float: lua_pushnumber(L, n.asFloat()); return;
    case Node::Kind::Text: lua_pushlstring(L, n.asText().data(), n.asText().size()); return;
    case Node::Kind::Timestamp:
    case Node::Kind::Bytes: {
      std::string text = textForm(n);
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case Node::Kind::Mapping:
    case Node::Kind::List: {
      void* block = lua_newuserdatauv(L, sizeof(Node), 0);
      new (block) Node(n);
      luaL_setmetatable(L, kNodeMeta);
      return;
    }
  }
}

int luaGetNode(lua_State* L) {
  Node result;
  guarded(L, [&] {
    std::string desc = luaL_checkstring(L, 1);
    result = sandboxOf(L).scope->getNode(desc, luaToNode(L, 2));
    return 0;
  });
  pushNode(L, result);
  return 1;
}

int luaGetenv(lua_State* L) {
  const char* value = std::getenv(luaL_checkstring(L, 1));
  if (value) lua_pushstring(L, value);
  else lua_pushnil(L);
  return 1;
}

template <int Level>
int luaLog(lua_State* L) {
  std::string message = luaL_tolstring(L, 1, nullptr);
  guarded(L, [&] {
    utils_base::logger.log(Level, message);
    return 0;
  });
  return 0;
}

// The count hook: the only place where a running expression can be stopped.
void countHook(lua_State* L, lua_Debug*) {
  Sandbox& box = sandboxOf(L);
  box.instructions += kHookInterval;
  if (box.stopReason.empty()) {
    try {
      box.budget->charge(1);
      box.chargeAllocated();
    } catch (const std::exception& e) {
      box.stopReason = e.what();
    }
  }
  if (box.stopReason.empty() && box.instructions > kMaxInstructions)
    box.stopReason = "expression ran more than " + std::to_string(kMaxInstructions) + " instructions";
  // Only time spent inside single library calls (comparing two long texts,
  // say) escapes the counts above; the guard is far beyond what they allow.
  if (box.stopReason.empty() && std::chrono::steady_clock::now() - box.started > box.budget->expressionTimeGuard)
    box.stopReason = "expression ran longer than " + std::to_string(box.budget->expressionTimeGuard.count()) +
                     " ms, mostly inside library calls";
  if (!box.stopReason.empty()) {
    // Keep failing at every instruction from now on.
    lua_sethook(L, countHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "%s", box.stopReason.c_str());
  }
}

void openSandboxLibraries(lua_State* L) {
  const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},
                           {LUA_STRLIBNAME, luaopen_string},
                           {LUA_MATHLIBNAME, luaopen_math},
                           {LUA_TABLIBNAME, luaopen_table},
                           {LUA_UTF8LIBNAME, luaopen_utf8}};
  for (const auto& lib : libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  // Without setmetatable no finalizer can be set: finalizers run with hooks
  // off, where no limit could stop them.
  for (const char* name : {"load", "loadfile", "dofile", "require", "collectgarbage", "print", "pcall", "xpcall",
                           "setmetatable"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, LUA_STRLIBNAME);
  for (const char* name : {"dump", "find", "match", "gmatch", "gsub"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
  // table.sort compares with Lua code, so that the count hook runs between
  // comparisons (the built-in comparison of long strings runs unchecked).
  static const char kCheckedSort[] =
      "local sort = table.sort\n"
      "table.sort = function(t, less) return sort(t, less or function(a, b) return a < b end) end";
  if (luaL_loadbufferx(L, kCheckedSort, sizeof kCheckedSort - 1, "=sandbox", "t") != LUA_OK) lua_error(L);
  lua_call(L, 0, 0);
}

void registerProxyType(lua_State* L) {
  const luaL_Reg methods[] = {{"__index", proxyIndex},     {"__newindex", proxyNewIndex}, {"__len", proxyLen},
                              {"__tostring", proxyToString}, {"__eq", proxyEq},           {"__pairs", proxyPairs},
                              {"__gc", proxyGc},             {nullptr, nullptr}};
  luaL_newmetatable(L, kNodeMeta);
  luaL_setfuncs(L, methods, 0);
  lua_pushliteral(L, "locked");
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
}

void bindScope(lua_State* L, const ExpressionScope& s) {
  auto setNode = [&](const char* name, const Node& n) {
    pushNode(L, n);
    lua_setglobal(L, name);
  };
  auto setText = [&](const char* name, const std::string& t) {
    lua_pushlstring(L, t.data(), t.size());
    lua_setglobal(L, name);
  };
  setNode("node", s.node);
  setNode("key", s.key);
  setText("item", s.item);
  setNode("stack_current_node", s.stack_current_node);
  setText("m", s.m);
  setNode("poss", Node(s.poss));
  setNode("pose", Node(s.pose));
  setNode("var_list", s.var_list);
  if (s.varname) setText("varname", *s.varname);
  if (s.strmatch) setText("strmatch", *s.strmatch);
  if (s.v) setNode("v", *s.v);
  setText("patten_var", s.patten_var);
  setText("patten_eval", s.patten_eval);
  lua_pushcfunction(L, luaGetNode);
  lua_setglobal(L, "getNode");
  lua_newtable(L);
  lua_pushcfunction(L, luaGetenv);
  lua_setfield(L, -2, "getenv");
  lua_setglobal(L, "os");
  lua_newtable(L);
  lua_pushcfunction(L, luaLog<utils_base::DEBUG>);
  lua_setfield(L, -2, "debug");
  lua_pushcfunction(L, luaLog<utils_base::INFO>);
  lua_setfield(L, -2, "info");
  lua_setglobal(L, "logger");
}

// Sets up the state and runs the expression; leaves its value on the stack.
int setupAndRun(lua_State* L) {
  const std::string& chunk = *static_cast<const std::string*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  openSandboxLibraries(L);
  registerProxyType(L);
  bindScope(L, *sandboxOf(L).scope);
  // Text chunks only: precompiled bytecode could break the sandbox.
  if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "=expression", "t") != LUA_OK) return lua_error(L);
  lua_sethook(L, countHook, LUA_MASKCOUNT, kHookInterval);
  sandboxOf(L).running = true;
  lua_call(L, 0, 1);
  return 1;
}

}  // namespace

Node evaluateExpression(std::string_view expression, const ExpressionScope& scope, LoadBudget& budget) {
  budget.charge(100);  // a fresh state costs about as much as a hundred walk steps
  Sandbox box;
  box.budget = &budget;
  box.scope = &scope;
  LuaState state(box);
  lua_State* L = state.get();
  std::string chunk = "return " + std::string(expression);
  // Everything that may raise a Lua error runs protected, setup included.
  lua_pushcfunction(L, setupAndRun);
  lua_pushlightuserdata(L, &chunk);
  int status = lua_pcall(L, 1, 1, 0);
  box.running = false;
  if (status == LUA_OK) box.chargeAllocated();  // what the last hook did not see
  if (status != LUA_OK) {
    if (!box.stopReason.empty()) throw RuntimeError("eval `" + std::string(expression) + "` failed: " + box.stopReason);
    if (box.pending) std::rethrow_exception(box.pending);
    std::string message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "unknown error";
    if (status == LUA_ERRMEM) message = "not enough memory (limit " + std::to_string(kMaxMemory) + " bytes)";
    throw RuntimeError("eval `" + std::string(expression) + "` failed: " + message);
  }
  Node result;
  try {
    result = luaToNode(L, -1);
  } catch (const RuntimeError& e) {
    throw RuntimeError("eval `" + std::string(expression) + "` failed: " + e.what());
  }
  return result;
}

}  // namespace utils_config
