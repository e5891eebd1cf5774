#include "utils_config/config_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "utils_config/tests/test_support.hpp"

namespace utils_config {
namespace {

using config_test::keysOf;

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
  EXPECT_EQ(map.size(), 6u);
  EXPECT_FALSE(map.contains(Node(nan)));
}

TEST(Mapping, ErasingKeepsTheOrderAndTheIndexOfWhatRemains) {
  Node m = Node::newMapping();
  Mapping& map = m.asMapping();
  constexpr int n = 1000;
  for (int i = 0; i < n; ++i) map.set(i % 2 ? Node(i) : Node("k" + std::to_string(i)), Node(i));
  // Erase all but every seventh key: gaps are reclaimed on the way.
  for (int i = 0; i < n; ++i)
    if (i % 7) {
      EXPECT_TRUE(map.erase(i % 2 ? Node(i) : Node("k" + std::to_string(i))));
    }
  EXPECT_FALSE(map.erase(Node(1)));
  std::vector<std::int64_t> values;
  for (const auto& [k, v] : map) values.push_back(v.asInt());
  std::vector<std::int64_t> expected;
  for (int i = 0; i < n; i += 7) expected.push_back(i);
  EXPECT_EQ(values, expected);
  EXPECT_EQ(map.size(), expected.size());
  for (int i = 0; i < n; i += 7) EXPECT_EQ(map.find(i % 2 ? Node(i) : Node("k" + std::to_string(i)))->asInt(), i);
  map.set("new", 1);
  map.moveToFront({Node("new"), Node(7)});
  EXPECT_EQ(keysOf(m).front(), "new");
  EXPECT_EQ(keysOf(m)[1], "7");
  EXPECT_EQ(map.find(Node("k0"))->asInt(), 0);
}

// A chain far deeper than any file may nest, built through the API.
Node deepChain(std::size_t depth) {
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
  Node chain = deepChain(200'000);
  chain = Node();  // a recursive destruction would overflow the stack here
  SUCCEED();
}

TEST(ConfigTree, TextFormStopsAtTheDepthLimit) {
  EXPECT_NO_THROW(textForm(deepChain(kMaxDepth)));
  EXPECT_THROW(textForm(deepChain(kMaxDepth + 1)), utils_base::RuntimeError);
  // A container met again inside itself is no depth problem.
  Node self = Node::newList();
  self.asList().push_back(self);
  EXPECT_EQ(textForm(self), "[[...]]");
  clearReachable(self);
}

}  // namespace
}  // namespace utils_config
