/*
 * Checks the public file API against files in a fresh TempWorkDir: load and saveYAML for reading
 * and writing, cachedLoadYAML and loadYAMLWithTime for memoised trees, initConfigPackage for its
 * one-time setup, and locateYAML with textAt for settings. The cache tests use containerId to tell
 * a shared cached tree from a fresh load, and set modification times by hand so that a reload is
 * forced exactly where a test wants one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "utils_config/tests/test_support.hpp"
#include "utils_config/config.hpp"

namespace utils_config {
namespace {

using config_test::ScopedEnv;
using config_test::TempWorkDir;
using config_test::writeFile;
namespace fs = std::filesystem;

class FileApiTest : public testing::Test {
 protected:
  // Gives the file a modification time of its own, whatever the clock's resolution.
  void touch(const std::string& path, long seconds) {
    // A file_time_type built from whole seconds gives each call a distinct time, even where two
    // quick writes would get the same rounded time; the cache test needs 1'000'000 and 1'000'001
    // to differ.
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(seconds)));
  }

  TempWorkDir dir;
  ScopedEnv noConfigDir{"__CONFIG_DIR", nullptr};
  ScopedEnv noTopdir{"TOPDIR", nullptr};
};

TEST_F(FileApiTest, LoadAcceptsOnlyYamlNames) {
  // load takes only the exact lowercase ".yaml" suffix: ".yml", an upper-case suffix and a bare
  // name all throw ValueError naming the file.
  for (const char* name : {"app.yml", "app.YAML", "app"}) {
    SCOPED_TRACE(name);
    try {
      load(name);
      ADD_FAILURE() << "no error";
    } catch (const utils_base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown config file type: ") + name);
    }
  }
  writeFile(dir / "app.yaml", "a: 1\n");
  EXPECT_EQ(load("app.yaml").textAt("a"), "1");
}

TEST_F(FileApiTest, SaveYamlCreatesTheFolderAndWritesSixLines) {
  Node tree = Node::newMapping();
  Node list = Node::newList();
  list.asList().push_back(1);
  list.asList().push_back(2);
  tree.asMapping().set("b", 1);
  tree.asMapping().set("a", list);
  tree.asMapping().set("c", Node());
  tree.asMapping().set("d", "x y");
  // The expected text shows keys sorted rather than in insertion order (b was set first), list
  // items as "- " lines indented two spaces, a null as an empty value and a text with a blank
  // single-quoted; the missing "out" folder is created.
  saveYAML(tree, "out/conf.yaml");
  EXPECT_EQ(config_test::readFile(dir / "out/conf.yaml"), "a:\n  - 1\n  - 2\nb: 1\nc:\nd: 'x y'\n");
  // A name with no suffix is written as given, with no ".yaml" appended.
  saveYAML(tree, "conf");
  EXPECT_TRUE(fs::exists(dir / "conf"));
  EXPECT_FALSE(fs::exists(dir / "conf.yaml"));
  Node text = Node::newMapping();
  text.asMapping().set("k", "é");
  // "~" is not expanded: the file lands in a folder literally named "~", and the non-ASCII text is
  // written as its bytes, not escaped.
  saveYAML(text, "~/conf.yaml");
  EXPECT_EQ(config_test::readFile(dir / "~/conf.yaml"), "k: \xc3\xa9\n");
}

TEST_F(FileApiTest, SaveYamlLeavesTheFileAloneWhenTheTreeCanNotBeWritten) {
  writeFile(dir / "keep.yaml", "old: 1\n");
  // A tree that can not be written as YAML throws ValueError, and the existing file keeps its old
  // content.
  EXPECT_THROW(saveYAML(Node("\xff"), "keep.yaml"), utils_base::ValueError);
  EXPECT_EQ(config_test::readFile(dir / "keep.yaml"), "old: 1\n");
  writeFile(dir / "blocker", "");
  EXPECT_THROW(saveYAML(Node(1), "blocker/x.yaml"), std::system_error);
}

TEST_F(FileApiTest, CachedLoadReturnsOneTreeUntilTheModificationTimeChanges) {
  writeFile(dir / "app.yaml", "a: 1\nref: '{{other.x}}'\n");
  writeFile(dir / "other.yaml", "x: first\n");
  touch(dir / "app.yaml", 1'000'000);
  // Both spellings of the name reach one entry, and the cached tree is shared: a key added to it
  // shows up in the next cached load.
  Node first = cachedLoadYAML("app");
  EXPECT_EQ(cachedLoadYAML("app.yaml").containerId(), first.containerId());
  first.asMapping().set("added", true);
  EXPECT_TRUE(cachedLoadYAML("app").find("added"));
  // A change reached only through a reference goes unnoticed.
  writeFile(dir / "other.yaml", "x: second\n");
  EXPECT_EQ(cachedLoadYAML("app").textAt("ref"), "first");
  writeFile(dir / "app.yaml", "a: 2\nref: '{{other.x}}'\n");
  // A new modification time on app.yaml brings a fresh tree, and that load resolves {{other.x}}
  // again, now giving "second".
  touch(dir / "app.yaml", 1'000'001);
  Node second = cachedLoadYAML("app");
  EXPECT_NE(second.containerId(), first.containerId());
  EXPECT_EQ(second.textAt("ref"), "second");
}

TEST_F(FileApiTest, CachedLoadOfMissingOrEmptyFiles) {
  try {
    // With no fallback, a missing file throws FileNotFoundError with an empty message. With one,
    // the fallback node itself comes back, but an existing empty file yields null, not the
    // fallback.
    cachedLoadYAML("missing");
    ADD_FAILURE() << "no error";
  } catch (const utils_base::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  Node fallback = Node::newMapping();
  EXPECT_EQ(cachedLoadYAML("missing", fallback).containerId(), fallback.containerId());
  writeFile(dir / "empty.yaml", "");
  EXPECT_TRUE(cachedLoadYAML("empty", fallback).isNull());
}

TEST_F(FileApiTest, MemoCacheDropsTheLeastRecentlyUsedOf129) {
  // Loading f0 to f127 fills 128 entries. Reloading f0 makes it recent, so f1 becomes the oldest
  // and is evicted when f128 is loaded; f1 then loads as a new tree.
  for (int i = 0; i <= 128; ++i) writeFile(dir / ("f" + std::to_string(i) + ".yaml"), "i: " + std::to_string(i) + "\n");
  Node firstTree = cachedLoadYAML("f0");
  Node secondTree = cachedLoadYAML("f1");
  for (int i = 2; i <= 127; ++i) cachedLoadYAML("f" + std::to_string(i));
  EXPECT_EQ(cachedLoadYAML("f0").containerId(), firstTree.containerId());  // refreshed: f1 is now the oldest
  cachedLoadYAML("f128");
  EXPECT_EQ(cachedLoadYAML("f0").containerId(), firstTree.containerId());
  EXPECT_NE(cachedLoadYAML("f1").containerId(), secondTree.containerId());
}

TEST_F(FileApiTest, LoadYamlWithTimeKeysOnItsArguments) {
  writeFile(dir / "t.yaml", "a: 1\n");
  // The memo key is built from the arguments after the name. Node(1) and Node(1.0) count as one
  // key, while 2 or an extra null argument make new entries. A list argument is refused with
  // RuntimeError.
  Node a = loadYAMLWithTime("t", Node(1));
  EXPECT_EQ(loadYAMLWithTime("t", Node(1.0)).containerId(), a.containerId());
  EXPECT_NE(loadYAMLWithTime("t", Node(2)).containerId(), a.containerId());
  EXPECT_NE(loadYAMLWithTime("t", Node(1), Node()).containerId(), a.containerId());
  EXPECT_THROW(loadYAMLWithTime("t", Node::newList()), utils_base::RuntimeError);
  // Errors are not cached: the next call loads again.
  EXPECT_THROW(loadYAMLWithTime("absent", Node(1)), std::system_error);
  writeFile(dir / "absent.yaml", "b: 2\n");
  EXPECT_EQ(loadYAMLWithTime("absent", Node(1)).textAt("b"), "2");
}

TEST_F(FileApiTest, InitConfigPackageRunsOnce) {
  fs::create_directories(dir / "top/config");
  ScopedEnv top("TOPDIR", (dir / "top").c_str());
  // The first call sets __CONFIG_DIR to TOPDIR's config folder; once the variable is removed, a
  // second call leaves it unset.
  initConfigPackage();
  EXPECT_EQ(environmentValue("__CONFIG_DIR"), dir / "top/config");
  ::unsetenv("__CONFIG_DIR");
  initConfigPackage();
  EXPECT_FALSE(environmentValue("__CONFIG_DIR"));
}

TEST_F(FileApiTest, SettingsReadLikeTheDaemonDoes) {
  writeFile(dir / "kiv_daemon.yaml", "support_server: https://x:20443\nport: 8010\nnothing:\n");
  auto path = locateYAML("kiv_daemon");
  ASSERT_TRUE(path);
  Node settings = loadYAML(*path);
  EXPECT_EQ(settings.textAt("support_server"), "https://x:20443");
  EXPECT_EQ(settings.textAt("port"), "8010");
  EXPECT_EQ(settings.textAt("nothing"), std::nullopt);
  EXPECT_EQ(settings.textAt("absent"), std::nullopt);
}

}  // namespace
}  // namespace utils_config
