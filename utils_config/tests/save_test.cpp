// saveYAML writes only what loadYAML reads back, and replaces a file so that
// readers never see a part of it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "utils_config/tests/test_support.hpp"
#include "utils_config/yaml_reader.hpp"
#include "utils_config/yamlfile.hpp"

namespace utils_config {
namespace {

using config_test::readFile;
using config_test::ScopedEnv;
using config_test::TempWorkDir;
using config_test::writeFile;
namespace fs = std::filesystem;

class SaveTest : public testing::Test {
 protected:
  // The names in the working directory, to see that no temporary file stays.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempWorkDir dir;
  ScopedEnv noConfigDir{"__CONFIG_DIR", nullptr};
  ScopedEnv noTopdir{"TOPDIR", nullptr};
};

// Lists nested `depth` deep (the outermost counts) with `bottom` in the innermost.
Node nestedLists(std::size_t depth, const Node& bottom) {
  Node inner = Node::newList();
  inner.asList().push_back(bottom);
  for (std::size_t i = 1; i < depth; ++i) {
    Node outer = Node::newList();
    outer.asList().push_back(inner);
    inner = outer;
  }
  return inner;
}

TEST_F(SaveTest, RefusesBeforeTouchingAnythingWhatALoadCouldNotReadBack) {
  // One 200-deep list placed twice in a tree, so the depth check has to count it under each
  // parent.
  Node shared = nestedLists(200, Node("x"));
  Node selfContaining = Node::newMapping();
  selfContaining.asMapping().set("me", selfContaining);
  Node fanOut = Node::newList();
  for (int i = 0; i < 1000; ++i) fanOut.asList().push_back(i);
  Node wide = Node::newList();
  // 1001 references to one 1000-item list expand to 1001000 items, over the node limit, although
  // only two lists exist.
  for (int i = 0; i < 1001; ++i) wide.asList().push_back(fanOut);
  struct Case {
    const char* name;
    Node tree;
    const char* message;
  } cases[] = {
      {"too deep", nestedLists(kMaxDepth + 1, Node(1)), "nests deeper than 256 levels"},
      {"too deep once shared lists are expanded",
       [&] {
         Node root = Node::newMapping();
         root.asMapping().set("a", shared);
         root.asMapping().set("b", nestedLists(kMaxDepth - 200, shared));
         return root;
       }(),
       "nests deeper than 256 levels"},
      {"contains itself", selfContaining, "contains itself"},
      {"too many nodes once shared lists are expanded", wide, "more than 1000000 nodes"},
  };
  writeFile(dir / "keep.yaml", "old: 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One path is an existing file, the other lies in a folder that doesn't exist.
    for (const char* path : {"keep.yaml", "new/x.yaml"}) {
      try {
        saveYAML(c.tree, path);
        ADD_FAILURE() << "no error";
      } catch (const utils_base::RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
    // After each refusal, keep.yaml is unchanged and nothing else was created, not even the new
    // folder.
    EXPECT_EQ(readFile(dir / "keep.yaml"), "old: 1\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"keep.yaml"});
  }
  // Empties the mapping so that it no longer contains itself when the test ends.
  selfContaining.asMapping().clear();
}

TEST_F(SaveTest, TheDeepestTreesTheWriterTakesLoadBack) {
  Node shared = nestedLists(200, Node("x"));
  Node root = Node::newMapping();
  root.asMapping().set("deep", nestedLists(kMaxDepth - 1, Node("bottom")));
  root.asMapping().set("shared", shared);
  // Counting the root mapping, "deep" gives 1 + (kMaxDepth - 1) levels and "around" gives 1 +
  // (kMaxDepth - 201) + 200: both exactly kMaxDepth, the most that is accepted.
  root.asMapping().set("around", nestedLists(kMaxDepth - 201, shared));
  saveYAML(root, "deep.yaml");
  Node back = loadYAML("deep");
  // The shared list is written out at both places, and the reloaded tree still equals the
  // original.
  EXPECT_TRUE(deepEqual(root, back));
}

// A SIM card's 20-digit id and a negative 25-digit integer keep every digit
// through a load, references to them (in the file and from another one), a
// template merge, an expression, a save and a second load.
TEST_F(SaveTest, IntegersBeyond64BitsKeepEveryDigitThroughLoadReferenceAndSave) {
  writeFile(dir / "modem.yaml", "sim: {iccid: 89014103211118510720}\n");
  writeFile(dir / "app.yaml",
            "iccid: 89014103211118510720\n"
            "offset: -1234567890123456789012345\n"
            "ref: '{{iccid}}'\n"
            "line: 'SIM {{ iccid }} at {{offset}}'\n"
            "shared: '{{modem.sim.iccid}}'\n"
            "seen: '`node.offset .. \" is a \" .. type(node.offset)`'\n"
            "__template__t: {id: 89014103211118510720, n: -1234567890123456789012345}\n"
            "merged: {__merge__: '{{__template__t}}', n: 5}\n");
  Node tree = loadYAML("app");
  EXPECT_EQ(tree.find("iccid")->integerText(), "89014103211118510720");
  EXPECT_EQ(tree.find("offset")->integerText(), "-1234567890123456789012345");
  EXPECT_EQ(tree.find("ref")->asText(), "89014103211118510720");
  EXPECT_EQ(tree.find("line")->asText(), "SIM 89014103211118510720 at -1234567890123456789012345");
  EXPECT_EQ(tree.find("shared")->asText(), "89014103211118510720");
  // The expression gets the big integer as a string, so no digit is lost in it.
  EXPECT_EQ(tree.find("seen")->asText(), "-1234567890123456789012345 is a string");
  const Node& merged = *tree.find("merged");
  EXPECT_EQ(merged.find("id")->integerText(), "89014103211118510720");
  EXPECT_EQ(merged.find("n")->asInt(), 5);  // the mapping's own value wins

  saveYAML(tree, "saved.yaml");
  // Keys are written in sorted order, the skip-prefixed template is gone, and ref is quoted, so on
  // reload it is still text.
  EXPECT_EQ(readFile(dir / "saved.yaml"),
            "iccid: 89014103211118510720\n"
            "line: 'SIM 89014103211118510720 at -1234567890123456789012345'\n"
            "merged:\n"
            "  id: 89014103211118510720\n"
            "  n: 5\n"
            "offset: -1234567890123456789012345\n"
            "ref: '89014103211118510720'\n"
            "seen: '-1234567890123456789012345 is a string'\n"
            "shared: '89014103211118510720'\n");
  Node back = loadYAML("saved");
  EXPECT_TRUE(deepEqual(tree, back)) << textForm(back);
  EXPECT_EQ(back.find("iccid")->integerText(), "89014103211118510720");
  EXPECT_TRUE(back.find("ref")->isText());
}

TEST_F(SaveTest, KeepsTheModeAndReplacesWhatALinkPointsTo) {
  writeFile(dir / "real/conf.yaml", "old: 1\n");
  fs::permissions(dir / "real/conf.yaml", fs::perms(0640));
  fs::create_symlink("real/conf.yaml", dir / "link.yaml");
  fs::create_symlink("real/new.yaml", dir / "dangling.yaml");
  Node tree = Node::newMapping();
  tree.asMapping().set("new", 2);
  saveYAML(tree, "link.yaml");
  saveYAML(tree, "dangling.yaml");
  // Saving through a link keeps the link and replaces the file it points to.
  EXPECT_TRUE(fs::is_symlink(dir / "link.yaml"));
  EXPECT_EQ(readFile(dir / "real/conf.yaml"), "new: 2\n");
  // The file's 0640 mode is kept.
  EXPECT_EQ(fs::status(dir / "real/conf.yaml").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.yaml"));
  // A dangling link gets the file it names created.
  EXPECT_EQ(readFile(dir / "real/new.yaml"), "new: 2\n");
  std::vector<std::string> inReal;
  for (const auto& e : fs::directory_iterator(dir / "real")) inReal.push_back(e.path().filename().string());
  std::sort(inReal.begin(), inReal.end());
  // No temporary file is left beside the target.
  EXPECT_EQ(inReal, (std::vector<std::string>{"conf.yaml", "new.yaml"}));
}

TEST_F(SaveTest, LoadsRacingWithSavesSeeTheOldOrTheNewFile) {
  // About 2 MB in a few hundred long texts.
  auto treeOf = [](char fill) {
    Node tree = Node::newMapping();
    for (int i = 0; i < 200; ++i) tree.asMapping().set("k" + std::to_string(i), std::string(10000, fill));
    return tree;
  };
  Node first = treeOf('a'), second = treeOf('b');
  saveYAML(first, "race.yaml");
  std::atomic<int> loads = 0;
  std::atomic<bool> saverDone = false;
  std::thread saver([&] {
    // Saves go on until the loads have had a fair chance to overlap them.
    for (int saves = 0; saves < 20 || loads < 40; ++saves) saveYAML(saves % 2 ? first : second, "race.yaml");
    saverDone = true;
  });
  int bad = 0;
  while (!saverDone) {
    Node got = loadYAML("race");
    // A load that saw a part of the file would give a non-mapping or fewer than 200 keys.
    if (!got.isMapping() || got.asMapping().size() != 200) ++bad;
    ++loads;
  }
  saver.join();
  EXPECT_EQ(bad, 0);
  // No temporary file stays in the working directory after the saves.
  EXPECT_EQ(entries(), std::vector<std::string>{"race.yaml"});
}

}  // namespace
}  // namespace utils_config
