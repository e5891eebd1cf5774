/*
 * Checks writeYAML against fixed expected text, and checks through expectRoundTrip that readYAML
 * gives back a deep-equal tree. mapOf and listOf build trees in the order given, so the sort tests
 * can tell sorted output from kept order. The cases cover texts that need quotes because they
 * would read as another type, literal blocks, anchors for shared containers, every scalar kind,
 * key order and invalid UTF-8.
 */
#include "utils_config/yaml_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils_config/yaml_reader.hpp"

namespace utils_config {
namespace {

// Pairs are set in the listed order, which the writer's key sort then either overrides or keeps.
Node mapOf(std::initializer_list<std::pair<Node, Node>> entries) {
  Node m = Node::newMapping();
  for (const auto& [k, v] : entries) m.asMapping().set(k, v);
  return m;
}

Node listOf(std::initializer_list<Node> items) {
  Node l = Node::newList();
  for (const auto& v : items) l.asList().push_back(v);
  return l;
}

// Writes `tree`, reads it back and expects an equal tree.
void expectRoundTrip(const Node& tree) {
  std::string written = writeYAML(tree);
  Node back;
  try {
    back = readYAML(written);
  } catch (const std::exception& e) {
    // FAIL() returns from this function, so text that does not parse is reported once, with the
    // written text shown, and no comparison follows.
    FAIL() << "written text does not read back: " << e.what() << "\n---\n" << written;
  }
  // The check uses deepEqual, and textForm of the result is printed beside the written text so a
  // maintainer can see where the two differ.
  EXPECT_TRUE(deepEqual(tree, back)) << "written:\n" << written << "read back: " << textForm(back);
}

TEST(YamlWriter, WritesTheDocumentedSixLines) {
  // Keys given as b, a, c, d come out sorted, the null value leaves "c:" bare, and the text
  // holding a blank is single-quoted.
  Node tree = mapOf({{"b", 1}, {"a", listOf({1, 2})}, {"c", Node()}, {"d", "x y"}});
  EXPECT_EQ(writeYAML(tree), "a:\n  - 1\n  - 2\nb: 1\nc:\nd: 'x y'\n");
}

TEST(YamlWriter, KeepsNonAsciiAsUtf8) { EXPECT_EQ(writeYAML(mapOf({{"k", "é"}})), "k: é\n"); }

// Each text would not read back as the same text if written plain, except "abc", which shows that
// an ordinary text stays unquoted. The table fixes which quote style each one gets.
TEST(YamlWriter, QuotesTextsThatWouldReadAsOtherTypes) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"yes", "k: 'yes'\n"}, {"No", "k: 'No'\n"},   {"0123", "k: '0123'\n"}, {"1:20", "k: '1:20'\n"},
      {"~", "k: '~'\n"},     {"null", "k: 'null'\n"}, {"", "k: \"\"\n"},      {"-", "k: \"-\"\n"},
      {"#x", "k: \"#x\"\n"}, {"x: y", "k: 'x: y'\n"}, {"abc", "k: abc\n"},    {"a:", "k: 'a:'\n"},
      {"<<", "k: '<<'\n"},   {"1.5", "k: '1.5'\n"},   {"2002-12-14", "k: '2002-12-14'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(writeYAML(mapOf({{"k", c.text}})), c.line);
  }
}

TEST(YamlWriter, WritesMultiLineTextAsLiteralBlock) {
  // A final line break selects "|", and no final break selects "|-".
  EXPECT_EQ(writeYAML(mapOf({{"k", "a\nb\n"}})), "k: |\n  a\n  b\n");
  EXPECT_EQ(writeYAML(mapOf({{"k", "a\nb"}})), "k: |-\n  a\n  b\n");
  // A line over 80 characters makes it double-quoted.
  std::string longLine(81, 'x');
  // The 81 x's after the break exceed the line limit, so the whole text is double-quoted with its
  // break escaped.
  EXPECT_EQ(writeYAML(mapOf({{"k", "a\n" + longLine}})), "k: \"a\\n" + longLine + "\"\n");
}

TEST(YamlWriter, SharedContainerGetsAnAnchor) {
  Node shared = listOf({1});
  std::string out = writeYAML(mapOf({{"a", shared}, {"b", shared}}));
  // Both keys hold the same container, so the first occurrence is anchored as id001 and the second
  // is written as an alias.
  EXPECT_EQ(out, "a: &id001\n  - 1\nb: *id001\n");
  Node back = readYAML(out);
  // The alias must read back as the same container, not a copy, and containerId tells the two
  // apart.
  EXPECT_EQ(back.find("a")->containerId(), back.find("b")->containerId());
}

TEST(YamlWriter, RoundTripsTrickyTexts) {
  const char* texts[] = {
      "yes", "No", "OFF", "y", "0123", "0x1F", "0b101", "1_000", "1:20", "190:20:30.15", "~", "null", "NULL", "",
      "-", "--", "---", "--- x", "...", "?", ":", "?x", ":x", "-x", "#x", "a#b", "a #b", "x: y", "x:y", "a:", "é",
      "日本語", "!tag", "&a", "*a", "[a]", "{a}", "a,b", "]", "}", "|", ">", "'", "\"", "%x", "@x", "`x`", "<<", "=",
      ".inf", "-.Inf", ".nan", "1e5", "1.0e5", "1.0e+5", "2002-12-14", "2002-1-1", "2001-12-14t21:59:43.10-05:00",
      "line1\nline2", "line1\nline2\n", "line1\nline2\n\n", "line1\nline2\n\n\n", "\nleading break", "\n\n",
      "\n", "a\n", "  leading blanks", "trailing blanks  ", "  both  ", "  leading\nmulti", "tab\tinside",
      "\ttab first", "cr\rinside", "crlf\r\nline", "nul\0byte", "bell\x07", "del\x7f", "nbsp\u00a0x",
      "nel\u0085x", "ls\u2028x", "bom\ufeffx", "emoji 😀", "a\n   \nb", "a\n  ", "a\nb  \nc", "quote's", "both ' \"",
      "back\\slash", "line\n#not comment", "line\n- not item", "k: v\nk2: v2", " ", "\t", "a\n\tb",
  };
  for (const char* t : texts) {
    std::string text = t;
    // As a C string the literal "nul\0byte" ends at its NUL, so t equals "nul" and the full 8-byte
    // text is rebuilt here.
    if (std::string_view(t) == "nul") text = std::string("nul\0byte", 8);
    SCOPED_TRACE(testing::PrintToString(text));
    // Each text is tried as a mapping value, a mapping key, a list item, a value nested one level
    // down, and a lone root scalar.
    expectRoundTrip(mapOf({{"k", text}}));
    expectRoundTrip(mapOf({{text, 1}}));
    expectRoundTrip(listOf({text, mapOf({{"in", text}})}));
    expectRoundTrip(Node(text));
  }
  expectRoundTrip(mapOf({{"nul", std::string("a\0b", 3)}}));
  expectRoundTrip(mapOf({{"long", std::string(2000, 'k') + " key"}, {std::string(1500, 'z'), "long key"}}));
}

TEST(YamlWriter, RoundTripsEveryScalarKindAndShape) {
  double inf = std::numeric_limits<double>::infinity();
  Timestamp date{2002, 12, 14};
  Timestamp zoned{2001, 12, 14, true, 21, 59, 43, 100000, -300};
  Timestamp naive{2001, 12, 14, true, 21, 59, 43, 0, std::nullopt};
  Node shared = mapOf({{"x", 1}});
  // The "texts of digits" look like integers, the last one with one digit more than
  // kMaxIntegerDigits allows, and must come back as texts. The "ints" list reaches exactly
  // kMaxIntegerDigits nines.
  Node tree = mapOf({
      {"null", Node()},
      {"bools", listOf({true, false})},
      {"ints", listOf({0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                       Node::integer("89014103211118510720"), Node::integer("-1234567890123456789012345"),
                       Node::integer(std::string(kMaxIntegerDigits, '9'))})},
      {"texts of digits", listOf({"89014103211118510720", "-1234567890123456789012345", "0x1" + std::string(20, '0'),
                                  "1" + std::string(kMaxIntegerDigits, '0')})},
      {"floats", listOf({0.0, -0.0, 2.5, 3.0, 1e16, 1e-5, 1e300, inf, -inf, std::nan("")})},
      {"stamps", listOf({date, zoned, naive})},
      {"bytes", listOf({Bytes{""}, Bytes{std::string("\0\x01\xff", 3)}, Bytes{std::string(200, 'b')}})},
      {"empty", mapOf({{"m", Node::newMapping()}, {"l", Node::newList()}})},
      {"nested", listOf({listOf({1, listOf({2})}), mapOf({{"a", listOf({mapOf({{"b", Node()}})})}}), Node()})},
      {"shared", listOf({shared, shared, mapOf({{"again", shared}})})},
      {1, "int key"},
      {2.5, "float key"},
      {false, "bool key"},
      {Node::integer("89014103211118510720"), "wide key"},
  });
  expectRoundTrip(tree);
  // These are key kinds the main tree lacks: timestamps, null and bytes.
  expectRoundTrip(mapOf({{date, 1}, {Timestamp{2000, 1, 1}, 2}}));
  expectRoundTrip(mapOf({{Node(), "null key"}}));
  expectRoundTrip(mapOf({{Bytes{"k"}, "bytes key"}}));
  // Empty containers and a bare scalar make up the whole document here.
  expectRoundTrip(Node::newMapping());
  expectRoundTrip(Node::newList());
  expectRoundTrip(Node());
  expectRoundTrip(Node(42));
}

TEST(YamlWriter, SortsKeysOnlyWhenComparable) {
  // Texts sort by byte value, so "B" precedes "a".
  EXPECT_EQ(writeYAML(mapOf({{"b", 1}, {"a", 2}, {"B", 3}})), "B: 3\na: 2\nb: 1\n");
  // Bools and numbers sort together by value, with false before 1.5 and 3.
  EXPECT_EQ(writeYAML(mapOf({{3, 1}, {1.5, 2}, {false, 3}})), "false: 3\n1.5: 2\n3: 1\n");
  // A text and a number are not comparable, so the given order is kept.
  EXPECT_EQ(writeYAML(mapOf({{"b", 1}, {1, 2}})), "b: 1\n1: 2\n");
  // Exactly, however close or large the numbers.
  EXPECT_EQ(writeYAML(mapOf({{Node::integer("18446744073709551617"), 1},
                             {18446744073709551616.0, 2},
                             {Node::integer("-1234567890123456789012345"), 3},
                             {std::numeric_limits<std::int64_t>::max(), 4}})),
            "-1234567890123456789012345: 3\n9223372036854775807: 4\n1.8446744073709552e+19: 2\n"
            "18446744073709551617: 1\n");
}

// A lone 0xff byte is not valid UTF-8, so writeYAML throws instead of writing it.
TEST(YamlWriter, RejectsInvalidUtf8) { EXPECT_THROW(writeYAML(Node("\xff")), utils_base::ValueError); }

}  // namespace
}  // namespace utils_config
