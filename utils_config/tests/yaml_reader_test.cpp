/*
 * Exercises readYAML, the YAML 1.1 reader that builds Node trees. It checks how plain and tagged
 * scalars get their types, how integers wider than 64 bits keep every digit, how keys, aliases and
 * merge keys combine, and which inputs are refused. Most cases wrap a value as "k: <value>"
 * through valueOf and compare it with deepEqual or the text form. The limit tests build inputs
 * exactly at and one step past kMaxIntegerDigits, kMaxNesting, kMaxDepth and kMaxExpandedNodes, so
 * both sides of each bound are checked.
 */
#include "utils_config/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "utils_config/tests/test_support.hpp"

namespace utils_config {
namespace {

// Reads a one-key document and returns the value under k, so each case takes the path a value
// inside a real mapping takes; anything readYAML throws passes through.
Node valueOf(const std::string& yamlValue) { return *readYAML("k: " + yamlValue + "\n").find("k"); }

TEST(YamlReader, ResolvesPlainScalarsByYaml11Rules) {
  struct Case {
    const char* yaml;
    Node expected;
  } cases[] = {
      {"yes", true},   {"No", false},  {"ON", true},   {"off", false},   {"True", true},  {"y", "y"},
      {"~", Node()},   {"null", Node()}, {"", Node()}, {"NuLL", "NuLL"}, {"0123", 83},    {"0x1f", 31},
      {"0b101", 5},    {"1_000", 1000}, {"-12", -12},  {"+7", 7},        {"1:20", 80},    {"190:20:30", 685230},
      {"09", "09"},    {"08", "08"},    {"0b2", "0b2"}, {"0x1g", "0x1g"},
      {"0", 0},        {"1.5", 1.5},  {"1.", 1.0},      {".5", 0.5},     {"1.0e+3", 1000.0},
      {"1e3", "1e3"},  {"1.0e3", "1.0e3"}, {"1:30.5", 90.5}, {"-.inf", -std::numeric_limits<double>::infinity()},
      {"'yes'", "yes"}, {"\"0123\"", "0123"}, {"=", "="}, {"é", "é"},
      {"2002-12-14", Timestamp{2002, 12, 14}},
      {"2001-12-14t21:59:43.10-05:00", Timestamp{2001, 12, 14, true, 21, 59, 43, 100000, -300}},
      {"2001-12-14 21:59:43.10 Z", Timestamp{2001, 12, 14, true, 21, 59, 43, 100000, 0}},
      {"2001-12-14 2:59:43", Timestamp{2001, 12, 14, true, 2, 59, 43, 0, std::nullopt}},
      {"2002-1-14", "2002-1-14"},
      {"!!str 12", "12"}, {"!!int '0x10'", 16}, {"!!float 1e3", 1000.0}, {"!!bool 'on'", true},
      {"!!null x", Node()}, {"!!binary aGk=", Bytes{"hi"}}, {"! 12", "12"},
      {"|\n  a\n  b", "a\nb\n"}, {">-\n  a\n  b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Node got = valueOf(c.yaml);
    EXPECT_TRUE(deepEqual(got, c.expected)) << "got " << kindName(got.kind()) << " " << textForm(got);
  }
  // NaN never equals itself, so it is checked with std::isnan rather than deepEqual.
  EXPECT_TRUE(std::isnan(valueOf(".NaN").asFloat()));
}

TEST(YamlReader, RejectsScalarsThatTheirTypeCanNotHold) {
  // Each input takes the shape of a typed form but holds no valid value for it, such as month 13,
  // 29 February 2001 or a digit as large as its base under !!int. The reader throws ValueError
  // instead of falling back to text.
  for (const char* yaml : {"0b_", "0x_", "!!int 1::2", "!!int 0x", "2002-13-01", "2001-02-29", "2001-12-14 25:00:00",
                           "!!int abc", "!!int 12345678901234567890x", "!!int 1:2x", "!!binary a",
                           // a digit as large as the base, or larger
                           "!!int 08", "!!int 09", "!!int -0b2", "!!int 0b2", "!!int 0x1g", "!!int 1a", "!!int 1:5a"}) {
    SCOPED_TRACE(yaml);
    EXPECT_THROW(valueOf(yaml), utils_base::ValueError);
  }
}

TEST(YamlReader, KeepsIntegersBeyond64BitsExactlyInEveryNotation) {
  struct Case {
    std::string yaml;
    const char* decimal;
    bool wide;
  } cases[] = {
      {"89014103211118510720", "89014103211118510720", true},
      {"-1234567890123456789012345", "-1234567890123456789012345", true},
      {"+89_014_103_211_118_510_720", "89014103211118510720", true},
      {"9223372036854775807", "9223372036854775807", false},
      {"9223372036854775808", "9223372036854775808", true},
      {"-9223372036854775808", "-9223372036854775808", false},
      {"-9223372036854775809", "-9223372036854775809", true},
      {"0x1_0000_0000_0000_0000", "18446744073709551616", true},
      {"-0x1_0000_0000_0000_0001", "-18446744073709551617", true},
      {"0b1" + std::string(64, '0'), "18446744073709551616", true},
      {"02000000000000000000000", "18446744073709551616", true},
      {"0" + std::string(5000, '0') + "17", "15", false},
      {"1:0:0:0:0:0:0:0:0:0:0:0", "36279705600000000000", true},
      {"89014103211118510720:30", "5340846192667110643230", true},
      {"16666666666666666666666666:59", "1000000000000000000000000019", true},  // a carry through every digit
      {"307445734561825860:59", "18446744073709551659", true},  // 2^64 - 16 + 59
      {"!!int '89014103211118510720'", "89014103211118510720", true},
      {"!!int '-0x10000000000000000'", "-18446744073709551616", true},
      {"!!int '1:99999999999999999999'", "100000000000000000059", true},
      // Values whose limbs of nine decimal digits come to exactly 10^9 on the
      // way, in every notation.
      {"!!int 1:999999999940", "1000000000000", false},
      {"!!int 1:999_999_999_999_999_999_940", "1000000000000000000000", true},
      {"!!int -1:999999999999999999940", "-1000000000000000000000", true},
      {"!!int 1:999999999999999999999999940", "1000000000000000000000000000", true},  // out of the top limb
      {"!!int 16666666666666666667:999999999980", "1000000001000000000000", true},   // wide + 64-bit part
      {"!!int 307445734561825860:1000290448400", "18446745074000000000", true},      // 64-bit sum overflows
      {"1_000_000_000_000_000_000_000_000_000", "1000000000000000000000000000", true},
      {"0x33b2_e3c9_fd08_03ce_8000_000", "1000000000000000000000000000", true},
      {"-0x33b2e3c9fd0803ce8000000", "-1000000000000000000000000000", true},
      {"0635456171177204003635000000000", "1000000000000000000000000000", true},
      {"0b110011101100101110001111001001111111010000100000000011110011101000000000000000000000000000",
       "1000000000000000000000000000", true},
  };
  // wide must be true exactly when the value lies outside int64, so 2^63-1 and -2^63 stay narrow.
  // Leading zeros do not make a value wide either: "0", 5000 zeros and "17" is octal 1*8+7 = 15.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Node got = valueOf(c.yaml);
    ASSERT_EQ(got.kind(), Node::Kind::Int);
    EXPECT_EQ(got.integerText(), c.decimal);
    EXPECT_EQ(textForm(got), c.decimal);
    EXPECT_EQ(got.wideInt() != nullptr, c.wide);
  }
  EXPECT_EQ(valueOf("-9223372036854775808").asInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(valueOf("89014103211118510720").asInt(), utils_base::RuntimeError);
  // Equal integers are one key, and merge keys see them as such.
  Node root = readYAML("a: &a {89014103211118510720: x, 1: y}\nb: {<<: *a, 0x4_d351_9f40_eaad_4280: own}\n");
  const Node& b = *root.find("b");
  EXPECT_EQ(b.asMapping().size(), 2u);
  EXPECT_EQ(b.asMapping().find(Node::integer("89014103211118510720"))->asText(), "own");
}

// 1:0:0...: sixty to the power `zeros`.
std::string sexagesimal(int zeros) {
  // With zeros = 2 this gives "1:0:0", which is read as 60^2 = 3600.
  std::string text = "1";
  for (int i = 0; i < zeros; ++i) text += ":0";
  return text;
}

TEST(YamlReader, BoundsIntegersAtTheirDigitCountInEveryNotation) {
  // 3571 hexadecimal digits f make 4300 decimal digits, 3572 make 4302; 60^2418
  // has 4300 digits, 60^2419 has 4302.
  EXPECT_EQ(valueOf(std::string(kMaxIntegerDigits, '9')).integerText(), std::string(kMaxIntegerDigits, '9'));
  EXPECT_EQ(valueOf("-0x" + std::string(3571, 'f')).integerText().size(), kMaxIntegerDigits + 1);
  EXPECT_EQ(valueOf(sexagesimal(2418)).integerText().size(), kMaxIntegerDigits);
  EXPECT_EQ(valueOf("0" + std::string(kMaxIntegerDigits + 10, '0') + "1").integerText(), "1");
  EXPECT_EQ(Node::integer("-" + std::string(kMaxIntegerDigits, '9')).integerText().size(), kMaxIntegerDigits + 1);
  EXPECT_THROW(Node::integer(std::string(kMaxIntegerDigits + 1, '9')), utils_base::ValueError);
  // Each input passes the digit bound, whether in decimal, hexadecimal, base 60 or a tagged text,
  // and is refused with ValueError.
  for (const std::string& yaml : {"1" + std::string(kMaxIntegerDigits, '0'), "0x" + std::string(3572, 'f'),
                                  sexagesimal(2419), "!!int " + std::string(20000, '7')}) {
    SCOPED_TRACE(yaml.substr(0, 20));
    EXPECT_THROW(valueOf(yaml), utils_base::ValueError);
  }
}

TEST(YamlReader, KeepsKeyOrderAndTypesKeys) {
  // true, 1 and 1.0 are one key. "1.0: float" lands on the key made by "yes", which keeps its
  // first position and text form True but takes the later value.
  Node root = readYAML("b: 1\na: 2\n2: int\nyes: bool\n1.0: float\nb: again\n");
  // 1.0 and yes (true) are one key, as equal numbers are.
  EXPECT_EQ(config_test::keysOf(root), (std::vector<std::string>{"b", "a", "2", "True"}));
  EXPECT_EQ(root.asMapping().find(Node(1))->asText(), "float");
  EXPECT_EQ(root.find("b")->asText(), "again");  // a later duplicate wins, first position kept
}

TEST(YamlReader, AliasesShareOneContainer) {
  Node root = readYAML("a: &x {k: 1}\nb: *x\nc: &s text\nd: *s\n");
  EXPECT_EQ(root.find("a")->containerId(), root.find("b")->containerId());
  EXPECT_EQ(root.find("d")->asText(), "text");
}

// Merged keys come before the mapping's own keys, and own values win (x stays 9). With a list of
// merges, the first mapping listed wins a shared key (y stays 1), yet the key order is y, z, x. A
// quoted '<<' is an ordinary key.
TEST(YamlReader, MergeKeysPutMergedKeysFirstAndOwnKeysWin) {
  Node root = readYAML(
      "a: &a {x: 1, y: 1}\n"
      "b: &b {y: 2, z: 2}\n"
      "one: {own: 0, x: 9, <<: *a}\n"
      "list: {<<: [*a, *b]}\n"
      "quoted: {'<<': *a}\n");
  const Node& one = *root.find("one");
  EXPECT_EQ(config_test::keysOf(one), (std::vector<std::string>{"x", "y", "own"}));
  EXPECT_EQ(one.find("x")->asInt(), 9);
  const Node& list = *root.find("list");
  EXPECT_EQ(config_test::keysOf(list), (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_EQ(list.find("y")->asInt(), 1);  // the first mapping listed wins
  EXPECT_TRUE(root.find("quoted")->find("<<")->isMapping());
}

TEST(YamlReader, EmptyInputAndNullDocumentGiveNull) {
  // An empty stream, a lone comment and an explicit empty document all give null; a bare scalar
  // becomes the root itself.
  EXPECT_TRUE(readYAML("").isNull());
  EXPECT_TRUE(readYAML("# only a comment\n").isNull());
  EXPECT_TRUE(readYAML("---\n...\n").isNull());
  EXPECT_EQ(readYAML("just text").asText(), "just text");
}

TEST(YamlReader, RejectsWhatCanNotBecomeATree) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* message;
  } cases[] = {
      {"second document", "a: 1\n---\nb: 2\n", "expected a single document"},
      {"syntax", "a: [1\n", "line"},
      {"unknown tag", "a: !foo 1\n", "could not determine a constructor for the tag '!foo'"},
      {"language tag", "a: !!python/object:os.system x\n", "could not determine a constructor"},
      {"set", "a: !!set {x}\n", "could not determine a constructor"},
      {"container key", "? [1]\n: x\n", "unhashable key"},
      {"recursive alias", "a: &a [1, *a]\n", "recursive alias"},
      {"undefined alias", "a: *nope\n", "undefined alias"},
      {"merge of a scalar", "a: {<<: 1}\n", "expected a mapping or list of mappings for merging"},
      {"merge of a list of scalars", "a: {<<: [1]}\n", "expected a mapping for merging"},
      {"too deep", std::string(300, '[') + std::string(300, ']'), "nesting deeper than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      readYAML(c.yaml);
      ADD_FAILURE() << "no error";
    } catch (const YAMLError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Each builder nests exactly depth containers, as flow lists or as block mappings indented two
// more spaces per level. So kMaxNesting must read back whole, and one level more must fail.
TEST(YamlReader, NestingBoundHoldsAtItsEdge) {
  // A list nested `depth` deep holding one text, in flow and in block style.
  auto flow = [](std::size_t depth) { return std::string(depth, '[') + "x" + std::string(depth, ']'); };
  auto block = [](std::size_t depth) {
    std::string yaml;
    for (std::size_t i = 0; i < depth; ++i) yaml += std::string(2 * i, ' ') + "k:\n";
    return yaml + std::string(2 * depth, ' ') + "x\n";
  };
  for (const auto& nested : {std::function<std::string(std::size_t)>(flow), std::function<std::string(std::size_t)>(block)}) {
    Node deepest = readYAML(nested(kMaxNesting));
    std::size_t depth = 0;
    // Walks down through each list's first element or each mapping's first value, counting
    // containers until the text x is reached.
    for (Node n = deepest; n.isContainer(); n = n.isList() ? n.asList()[0] : n.asMapping().begin()->second) ++depth;
    EXPECT_EQ(depth, kMaxNesting);
    try {
      readYAML(nested(kMaxNesting + 1));
      ADD_FAILURE() << "no error";
    } catch (const YAMLError& e) {
      EXPECT_NE(std::string(e.what()).find("nesting deeper than 256 levels"), std::string::npos) << e.what();
    }
  }
}

// "a: &a" followed by a list nested `inner` deep, then "b:" with a list nested
// `outer` deep that holds the alias *a at its bottom.
std::string aliasInsideDeepList(std::size_t inner, std::size_t outer) {
  return "a: &a " + std::string(inner, '[') + std::string(inner, ']') + "\nb: " + std::string(outer, '[') + "*a" +
         std::string(outer, ']') + "\n";
}

// With inner 200 and outer kMaxDepth-201, the alias's innermost list sits at 1 (root) +
// kMaxDepth-201 + 200 = kMaxDepth levels. One outer list more gives kMaxDepth+1 and is refused
// with a message naming alias 'a'.
TEST(YamlReader, CountsDepthWithAliasesExpanded) {
  // The root mapping is one level: the alias's list ends exactly at the limit.
  EXPECT_NO_THROW(readYAML(aliasInsideDeepList(200, kMaxDepth - 201)));
  try {
    readYAML(aliasInsideDeepList(200, kMaxDepth - 200));
    FAIL() << "no error";
  } catch (const YAMLError& e) {
    EXPECT_NE(std::string(e.what()).find("alias 'a' nests deeper than 256 levels"), std::string::npos) << e.what();
  }
  // A merge key hands over the merged mapping's values, one level below it.
  std::string merged = "t: &t {k: " + std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']') +
                       "}\nm: {<<: *t}\n";
  // t's lists sit below the root and t's mapping, and m's merged value sits at that same depth, so
  // the merge stays within the limit.
  EXPECT_NO_THROW(readYAML(merged));
}

TEST(YamlReader, NamesTheLimitADocumentHit) {
  // Without aliases the message says nothing of them.
  std::string flat = "[";
  // kMaxExpandedNodes+1 scalars in one list pass the node limit in a document with no alias, so
  // the message must not mention aliases.
  for (std::uint64_t i = 0; i < kMaxExpandedNodes; ++i) flat += "0,";
  flat += "0]";
  try {
    readYAML(flat);
    FAIL() << "no error";
  } catch (const YAMLError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("document too large: more than 1000000 nodes"), std::string::npos) << text;
    EXPECT_EQ(text.find("alias"), std::string::npos) << text;
  }
}

TEST(YamlReader, StopsAliasFanOut) {
  // l0 holds 10 texts, and each later list holds ten aliases of the one before, so l9 expands to
  // 10^10 texts, far past the node limit, from a small document.
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) yaml += ", " + prev;
    yaml += "]\n";
  }
  try {
    readYAML(yaml);
    FAIL() << "no error";
  } catch (const YAMLError& e) {
    EXPECT_NE(std::string(e.what()).find("nodes once aliases and merge keys are expanded"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace utils_config
