/*
 * Tests the config tree's mapping and number rules. Keys of equal numeric value are one key across
 * bool, int, wide integer and float. NaN keys never match, not even themselves. Number comparison
 * stays exact past 64 bits. Further tests check that erasing keeps insertion order, that a very
 * deep chain is dropped without recursion, and that textForm stops at kMaxDepth while printing a
 * list that contains itself as [[...]].
 */
#include "utils_config/config_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "utils_config/tests/test_support.hpp"

namespace utils_config {
namespace {

using config_test::keysOf;

// 1, 1.0 and true land on one key: each later set replaces the value, while the key keeps its
// first kind, Int. Null and the text "1" are separate keys, giving 4.
TEST(Mapping, NumbersOfEqualValueAreOneKeyWhateverTheirKind) {
  Node m = Node::newMapping();
  Mapping& map = m.asMapping();
  map.set(Node(1), "int");
  map.set(Node(1.0), "float");
  map.set(Node(true), "bool");
  map.set(Node(1.5), "x");
  map.set(Node(), "null");
  map.set(Node("1"), "text");
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.find(Node(1))->asText(), "bool");
  EXPECT_EQ(map.begin()->first.kind(), Node::Kind::Int);  // the first key stays
  EXPECT_EQ(map.find(Node(1.5))->asText(), "x");
  EXPECT_EQ(map.find(Node())->asText(), "null");
  EXPECT_EQ(map.find(Node("1"))->asText(), "text");
  EXPECT_FALSE(map.contains(Node(2.0)));
  // NaN equals nothing, itself included, as a key.
  double nan = std::nan("");
  map.set(Node(nan), "a");
  map.set(Node(nan), "b");
  // Each NaN set adds a new key, so 4 + 2 = 6.
  EXPECT_EQ(map.size(), 6u);
  EXPECT_FALSE(map.contains(Node(nan)));
}

// Numbers in increasing order, with no two equal: wide integers among 64-bit
// ones and floats, some of them a single unit apart from a float.
std::vector<Node> increasingNumbers() {
  // Neighbours probe exactness. 9223372036854775808.0 is INT64_MAX + 1. Wide integers one unit
  // above a float, such as 2^64 + 1, must still sort after it. false and true sit between -0.5 and
  // 2, comparing as 0 and 1.
  double inf = std::numeric_limits<double>::infinity();
  return {-inf,
          Node::integer("-1234567890123456789012345"),
          -1e24,  // -999999999999999983222784
          Node::integer("-9223372036854775809"),
          std::numeric_limits<std::int64_t>::min(),
          -0.5,
          false,
          true,
          2,
          2.5,
          std::numeric_limits<std::int64_t>::max(),
          9223372036854775808.0,
          Node::integer("9223372036854775809"),
          18446744073709551616.0,
          Node::integer("18446744073709551617"),
          8.901410321111851e19,  // 89014103211118510080
          Node::integer("89014103211118510720"),
          inf};
}

// Every ordered pair is checked: the three-way result must match the order of the indices, and
// keyEquals must hold only when i equals j.
TEST(Numbers, CompareExactlyAcrossKindsAndSizes) {
  std::vector<Node> numbers = increasingNumbers();
  for (std::size_t i = 0; i < numbers.size(); ++i)
    for (std::size_t j = 0; j < numbers.size(); ++j) {
      SCOPED_TRACE(textForm(numbers[i]) + " vs " + textForm(numbers[j]));
      EXPECT_EQ(compareNumbers(numbers[i], numbers[j]), i <=> j);
      EXPECT_EQ(keyEquals(numbers[i], numbers[j]), i == j);
    }
  // Equal values of different kinds, and the same wide value built twice.
  std::pair<Node, Node> equal[] = {
      {Node::integer("100000000000000000000"), 1e20},
      {Node::integer("-18446744073709551616"), -18446744073709551616.0},
      {std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
      {Node::integer("+0089014103211118510720"), Node::integer("89014103211118510720")},
      {Node(std::numeric_limits<std::uint64_t>::max()), Node::integer("18446744073709551615")},
  };
  // Equal pairs must share equality and hash, as map keys need. deepEqual also demands the same
  // kind, so int-float pairs are not deep-equal while two wide integers are.
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(textForm(a) + " and " + textForm(b));
    EXPECT_TRUE(keyEquals(a, b));
    EXPECT_EQ(KeyHash()(a), KeyHash()(b));
    EXPECT_EQ(deepEqual(a, b), a.kind() == b.kind());
  }
  // A wide integer against NaN is unordered, neither less nor greater.
  EXPECT_EQ(compareNumbers(Node::integer("89014103211118510720"), std::nan("")), std::partial_ordering::unordered);
}

// 1e20 replaces the wide key's value, but the key stays an integer and prints as one. The next
// integer and the text are separate keys, giving 3.
TEST(Mapping, WideIntegerKeysMeetEqualFloatsAndNothingElse) {
  Node m = Node::newMapping();
  Mapping& map = m.asMapping();
  map.set(Node::integer("100000000000000000000"), "wide");
  map.set(1e20, "float");
  map.set(Node::integer("100000000000000000001"), "next");
  map.set(Node("100000000000000000000"), "text");
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(Node::integer("100000000000000000000"))->asText(), "float");
  EXPECT_EQ(textForm(m), "{100000000000000000000: 'float', 100000000000000000001: 'next', "
                         "'100000000000000000000': 'text'}");
}

TEST(Mapping, ErasingKeepsTheOrderAndTheIndexOfWhatRemains) {
  Node m = Node::newMapping();
  Mapping& map = m.asMapping();
  constexpr int n = 1000;
  // Odd i gives an integer key and even i the text key "k<i>"; each value is i.
  for (int i = 0; i < n; ++i) map.set(i % 2 ? Node(i) : Node("k" + std::to_string(i)), Node(i));
  // Erase all but every seventh key: gaps are reclaimed on the way.
  for (int i = 0; i < n; ++i)
    if (i % 7) {
      EXPECT_TRUE(map.erase(i % 2 ? Node(i) : Node("k" + std::to_string(i))));
    }
  // Key 1 was already erased, since 1 % 7 is not 0, so erase reports false.
  EXPECT_FALSE(map.erase(Node(1)));
  std::vector<std::int64_t> values;
  for (const auto& [k, v] : map) values.push_back(v.asInt());
  std::vector<std::int64_t> expected;
  for (int i = 0; i < n; i += 7) expected.push_back(i);
  EXPECT_EQ(values, expected);
  EXPECT_EQ(map.size(), expected.size());
  // Each key that remains is still found at its own value after the erasures.
  for (int i = 0; i < n; i += 7) EXPECT_EQ(map.find(i % 2 ? Node(i) : Node("k" + std::to_string(i)))->asInt(), i);
  map.set("new", 1);
  // The named keys move to the front in the given order; the other keys keep their relative order
  // and stay findable.
  map.moveToFront({Node("new"), Node(7)});
  EXPECT_EQ(keysOf(m).front(), "new");
  EXPECT_EQ(keysOf(m)[1], "7");
  EXPECT_EQ(map.find(Node("k0"))->asInt(), 0);
}

// A chain far deeper than any file may nest, built through the API.
Node deepChain(std::size_t depth) {
  // Alternates list and mapping levels, each holding the next level as its only child.
  Node root = Node::newList();
  Node current = root;
  for (std::size_t i = 1; i < depth; ++i) {
    Node next = i % 2 ? Node::newMapping() : Node::newList();
    if (current.isList()) current.asList().push_back(next);
    else current.asMapping().set("k", next);
    current = next;
  }
  return root;
}

TEST(ConfigTree, DroppingADeepChainDoesNotRecurse) {
  // 200,000 levels, far beyond kMaxDepth.
  Node chain = deepChain(200'000);
  chain = Node();  // a recursive destruction would overflow the stack here
  SUCCEED();
}

TEST(ConfigTree, TextFormStopsAtTheDepthLimit) {
  // kMaxDepth levels print; one level more throws RuntimeError.
  EXPECT_NO_THROW(textForm(deepChain(kMaxDepth)));
  EXPECT_THROW(textForm(deepChain(kMaxDepth + 1)), utils_base::RuntimeError);
  // A container met again inside itself is no depth problem.
  Node self = Node::newList();
  self.asList().push_back(self);
  EXPECT_EQ(textForm(self), "[[...]]");
  // The list holds itself, so clearing it breaks the cycle before it goes out of scope.
  clearReachable(self);
}

}  // namespace
}  // namespace utils_config
