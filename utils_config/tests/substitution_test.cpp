#include <gtest/gtest.h>

#include <chrono>

#include "utils_config/load_context.hpp"
#include "utils_config/tests/test_support.hpp"
#include "utils_config/yamlfile.hpp"

namespace utils_config {
namespace {

using config_test::ScopedEnv;
using config_test::TempWorkDir;
using config_test::writeFile;

class SubstitutionTest : public testing::Test {
 protected:
  // Loads `yaml` as app.yaml and returns the text form of key `key`.
  std::string loadValue(const std::string& yaml, const char* key = "v") {
    writeFile(dir / "app.yaml", yaml);
    Node root = loadYAML("app");
    const Node* v = root.find(key);
    return v ? (v->isText() ? "text:" + v->asText() : std::string(kindName(v->kind())) + ":" + textForm(*v)) : "missing";
  }
  // The error's own text when loading `yaml` fails. `guard` replaces each
  // expression's wall-clock guard where a case must be ended by a counted
  // limit alone, however slowly a busy or instrumented machine gets there.
  std::string errorOf(const std::string& yaml,
                      std::optional<std::chrono::milliseconds> guard = std::nullopt) {
    writeFile(dir / "app.yaml", yaml);
    try {
      if (guard) {
        LoadBudget budget;
        budget.expressionTimeGuard = *guard;
        LoadedFiles files;
        loadYAMLInBudget("app", std::nullopt, {"__template__"}, Node(), budget, files);
      } else {
        loadYAML("app");
      }
    } catch (const std::exception& e) {
      std::string text = e.what();
      return text.substr(0, text.find("\n  in "));  // the error's own text, without the file
    }
    return "no error";
  }

  TempWorkDir dir;
  ScopedEnv noConfigDir{"__CONFIG_DIR", nullptr};
  ScopedEnv noTopdir{"TOPDIR", nullptr};
};

// `expr` in back quotes as a double-quoted YAML text.
std::string exprValue(const std::string& expr) {
  std::string out = "\"`";
  for (char c : expr) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "`\"";
}

TEST_F(SubstitutionTest, ReferencesInsertTextForms) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* expected;
  } cases[] = {
      {"integer", "port: 80\nv: '{{port}}'\n", "text:80"},
      {"boolean", "flag: yes\nv: '{{flag}}'\n", "text:True"},
      {"float", "f: 2.0\nv: 'f={{f}}'\n", "text:f=2.0"},
      {"twice", "a: x\nv: '{{a}}-{{a}}'\n", "text:x-x"},
      {"inner blanks", "a: x\nv: '{{ a }}{{a}}'\n", "text:xx"},
      {"dotted", "db: {host: h}\nv: '{{db.host}}:1'\n", "text:h:1"},
      {"list", "l: [1, b]\nv: '{{l}}'\n", "text:[1, 'b']"},
      {"unclosed", "v: '{{a'\n", "text:{{a"},
      {"across lines", "a: x\nv: \"{{a\\n}}\"\n", "text:{{a\n}}"},
      {"lone back quote", "v: 'it`s'\n", "text:it`s"},
      {"no markup", "v: plain\n", "text:plain"},
      {"number untouched", "v: 12\n", "integer:12"},
      {"null untouched", "v: ~\n", "null:None"},
      // A later leaf is inserted raw in pass 1; pass 2 resolves what it brought.
      {"later leaf", "v: '<{{b}}>'\nb: '{{c}}'\nc: deep\n", "text:<deep>"},
      // Text inserted for a later reference is searched for an earlier matched text.
      {"replacement order", "a: '{{b}}'\nb: B\nv: '{{b}} {{a}}'\n", "text:B B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loadValue(c.yaml), c.expected);
  }
}

TEST_F(SubstitutionTest, ListElementsAreSubstitutedByIndex) {
  writeFile(dir / "app.yaml", "a: x\nl: ['{{a}}', 1, '`key`']\n");
  EXPECT_EQ(textForm(*loadYAML("app").find("l")), "['x', 1, '2']");
}

TEST_F(SubstitutionTest, MissingOrNullReferenceIsALookupError) {
  writeFile(dir / "app.yaml", "n: 1\nm: {n: ~, v: '{{n}}'}\n");
  EXPECT_THROW(loadYAML("app"), utils_base::LookupError);
  EXPECT_EQ(errorOf("m: {n: ~, v: '{{n}}'}\nn: 1\n"), "var n can not found");
  EXPECT_EQ(errorOf("v: '{{ nope.x }}'\n"), "var nope.x can not found");
}

TEST_F(SubstitutionTest, ExpressionsKeepNumberKindsInTheirTextForms) {
  struct Case {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"9*9", "text:81"},       {"5/2", "text:2.5"},          {"6/2", "text:3.0"},       {"1 == 1", "text:True"},
      {"1 > 2", "text:False"},  {"nil", "text:None"},         {"'a' .. 'b'", "text:ab"}, {"2^0.5 > 1", "text:True"},
      {"math.maxinteger", "text:9223372036854775807"},        {"1e20", "text:1e+20"},    {"#item", "text:7"},
      {"key", "text:v"},        {"node.n + 1", "text:81"},    {"getNode('n', node)", "text:80"},
      {"#stack_current_node", "text:1"}, {"#patten_var", "text:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(loadValue("n: 80\nv: " + exprValue(c.expr) + "\n"), c.expected);
  }
  EXPECT_EQ(loadValue("n: 80\nv: '`{{n}} + 1` and `2*3`'\n"), "text:81 and 6");
  EXPECT_EQ(loadValue("v: '`1+1``2+2`'\n"), "text:24");
}

TEST_F(SubstitutionTest, IntegersBeyond64BitsAreTheirDigitsInReferencesAndExpressions) {
  const std::string values = "big: 89014103211118510720\nneg: -1234567890123456789012345\nl: [89014103211118510720]\n";
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"'{{big}}'", "text:89014103211118510720"},
      {"'{{neg}}!'", "text:-1234567890123456789012345!"},
      {"'{{l}}'", "text:[89014103211118510720]"},
      // What an expression sees: the decimal text, every digit kept.
      {"'`node.big`'", "text:89014103211118510720"},
      {"'`type(node.neg)`'", "text:string"},
      {"'`#node.neg`'", "text:26"},
      {"'`node.l[0] == \"89014103211118510720\"`'", "text:True"},
      // Arithmetic follows Lua's coercion of texts: a float, which shows it.
      {"'`node.big + 0`'", "text:8.901410321111851e+19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(loadValue(values + "v: " + c.value + "\n"), c.expected);
  }
}

TEST_F(SubstitutionTest, ContainersAreReadOnlyValuesIndexedLikeTheTree) {
  EXPECT_EQ(loadValue("l: [10, 20]\nm: {a: {b: x}}\nv: '`node.l[1] .. node.m.a.b .. #node.l`'\n"), "text:20x2");
  EXPECT_EQ(loadValue("m: {a: 1, b: 2}\nv: '`(function() local s = 0 for k, x in pairs(node.m) do s = s + x end "
                      "return s end)()`'\n"),
            "text:3");
  EXPECT_NE(errorOf("m: {a: 1}\nv: '`(function() node.m.a = 2 end)()`'\n").find("read-only"), std::string::npos);
}

TEST_F(SubstitutionTest, ExpressionSandboxRefusesEscapesAndBoundsWork) {
  ScopedEnv env("KIV_TEST_VALUE", "hello");
  EXPECT_EQ(loadValue("v: " + exprValue("os.getenv('KIV_TEST_VALUE')") + "\n"), "text:hello");
  struct Case {
    const char* expr;
    const char* message;
  } cases[] = {
      {"io.open('/etc/passwd')", "io"},
      {"os.execute('true')", "execute"},
      {"load('return 1')()", "load"},
      {"require('os')", "require"},
      {"dofile('/etc/passwd')", "dofile"},
      {"collectgarbage()", "collectgarbage"},
      {"pcall(error)", "pcall"},
      {"string.dump(print)", "dump"},
      {"('a'):rep(40):find('a-a-a-a-a-b')", "find"},
      {"(function() while true do end end)()", "instructions"},
      {"#('x'):rep(1 << 30)", "memory"},
      // Each text is freed before the next, so only the count of bytes made stops it.
      {"(function() local s = ('x'):rep(1000000) local n = 0 for i = 1, 1000 do n = n + #(s .. i) end return n end)()",
       "allocated more than 268435456 bytes"},
      {"1 +", "failed"},
      {"{}", "no configuration value"},
      {"getNode('missing', node)", "var \"missing\" can not found"},
  };
  // Making 256 MB of texts takes seconds under AddressSanitizer on a busy
  // machine: the wall-clock guard must not end these first.
  constexpr std::chrono::minutes kPatientGuard(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string message = errorOf("v: " + exprValue(c.expr) + "\n", kPatientGuard);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  // getNode's own error kind passes through the evaluator.
  writeFile(dir / "app.yaml", "v: " + exprValue("getNode('missing', node)") + "\n");
  EXPECT_THROW(loadYAML("app"), utils_base::LookupError);
}

}  // namespace
}  // namespace utils_config
