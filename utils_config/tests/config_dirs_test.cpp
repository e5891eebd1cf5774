/*
 * Tests autoSetConfigDirEnv and locateYAML against folders built under a temporary working
 * directory. ScopedEnv sets the environment for each case and LogCapture collects the log lines.
 * The first two tests check which folders under TOPDIR end up in __CONFIG_DIR, and when the
 * variable is left alone. The last test checks where a name is looked for, and in what order.
 */
#include "utils_config/config_dirs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "utils_config/tests/test_support.hpp"

namespace utils_config {
namespace {

using config_test::LogCapture;
using config_test::ScopedEnv;
using config_test::TempWorkDir;
namespace fs = std::filesystem;

// The order of the parts is not what is checked, so they are sorted before comparing.
std::vector<std::string> sortedParts(const std::string& list) {
  auto parts = splitFolderList(list);
  std::sort(parts.begin(), parts.end());
  return parts;
}

// The expected list holds config, config_site and the symlink configlink; other, a folder, and
// config.txt, a file, are left out. TOPDIR is tried with and without a trailing slash, and both
// must give the same list.
TEST(AutoSetConfigDirEnv, CollectsConfigFoldersOnceAndLogsThem) {
  TempWorkDir dir;
  fs::create_directories(dir / "top/config");
  fs::create_directories(dir / "top/config_site");
  fs::create_directories(dir / "top/other");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top/configlink");
  config_test::writeFile(dir / "top/config.txt", "");
  for (std::string topdir : {dir / "top", dir / "top/"}) {
    SCOPED_TRACE(topdir);
    ScopedEnv unset("__CONFIG_DIR", nullptr);
    ScopedEnv top("TOPDIR", topdir.c_str());
    LogCapture log(LogCapture::Form::messagesOnly);
    autoSetConfigDirEnv();
    auto value = environmentValue("__CONFIG_DIR");
    ASSERT_TRUE(value);
    EXPECT_EQ(sortedParts(*value),
              (std::vector<std::string>{dir / "top/config", dir / "top/config_site", dir / "top/configlink"}));
    // Exactly one line is logged, naming the value that was set.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"set __CONFIG_DIR=" + *value});
    // A second call with the variable already set changes nothing and logs nothing more.
    autoSetConfigDirEnv();
    EXPECT_EQ(environmentValue("__CONFIG_DIR"), value);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(AutoSetConfigDirEnv, LeavesAPresentOrUnneededValueAlone) {
  TempWorkDir dir;
  ScopedEnv top("TOPDIR", (dir / "top").c_str());
  {
    fs::create_directories(dir / "top/config");
    // An empty but present value counts as set and stays empty.
    ScopedEnv empty("__CONFIG_DIR", "");
    autoSetConfigDirEnv();
    EXPECT_EQ(environmentValue("__CONFIG_DIR"), "");
  }
  fs::remove(dir / "top/config");
  ScopedEnv unset("__CONFIG_DIR", nullptr);
  LogCapture log(LogCapture::Form::messagesOnly);
  // With no config folder under TOPDIR, the variable stays unset and nothing is logged.
  autoSetConfigDirEnv();
  EXPECT_FALSE(environmentValue("__CONFIG_DIR"));
  EXPECT_TRUE(log.lines().empty());
  fs::create_directories(dir / "top/config2");  // a later call picks up a new folder
  autoSetConfigDirEnv();
  EXPECT_EQ(environmentValue("__CONFIG_DIR"), dir / "top/config2");
  {
    // A TOPDIR that does not exist leaves the variable unset without throwing.
    ScopedEnv missing("TOPDIR", (dir / "nope").c_str());
    ScopedEnv unsetAgain("__CONFIG_DIR", nullptr);
    autoSetConfigDirEnv();
    EXPECT_FALSE(environmentValue("__CONFIG_DIR"));
  }
}

TEST(LocateYAML, SearchesWorkingDirectoryThenConfigDirs) {
  TempWorkDir dir;
  config_test::writeFile(dir / "c2/app.yaml", "a: 1\n");
  config_test::writeFile(dir / "c1/other.yaml", "");
  config_test::writeFile(dir / "data/conf/app.yaml", "");
  config_test::writeFile(dir / "data/conf/app.yml.yaml", "");
  fs::create_directory_symlink(dir / "data/conf", dir / "sub");
  // The "::" puts an empty entry between the two folders of the list.
  std::string list = dir / "c1" + "::" + dir / "c2";
  ScopedEnv dirs("__CONFIG_DIR", list.c_str());
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"app", dir / "c2/app.yaml"},
      {"app.yaml", dir / "c2/app.yaml"},
      {"sub/app.yaml", dir / "data/conf/app.yaml"},
      {"sub/app.yml", dir / "data/conf/app.yml.yaml"},
      {"missing", std::nullopt},
      {dir / "c2/app", dir / "c2/app.yaml"},
  };
  // The cases cover several rules. A bare name gets ".yaml" and is found in c2, since c1 lacks it.
  // "app.yml" becomes "app.yml.yaml" rather than swapping the extension. A path through the
  // symlinked sub resolves to the target's path. An absolute path is searched as given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locateYAML(c.name), c.expected);
  }
  // A file in the working directory wins over the folder list.
  config_test::writeFile(dir / "app.yaml", "");
  EXPECT_EQ(locateYAML("app"), dir / "app.yaml");
  // With an empty list only the working directory is searched, so c1/other.yaml is not found.
  ScopedEnv empty("__CONFIG_DIR", "");
  EXPECT_EQ(locateYAML("other"), std::nullopt);
}

}  // namespace
}  // namespace utils_config
