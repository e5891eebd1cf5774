/*
 * Runs the file helpers against real files in a temporary folder, with HOME and the working
 * directory swapped for the length of a test. It covers tilde expansion with parent-folder
 * creation, writing with an overwrite warning, reading with line-end folding or an MD5 digest,
 * one-line JSON text and the digest file that tracks it, line-prefix shifting, and PID-file
 * liveness. Log output is captured by LogCapture and compared as text.
 */
#include "utils_base/file_utils.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"
#include "utils_base/digest.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/sys_command.hpp"

using namespace utils_base;
using test_support::LogCapture;
using test_support::readFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WorkingDirectory;
namespace fs = std::filesystem;

TEST(EnsureDirExists, ExpandsHomeAndMakesTheParentFolder) {
  TempDir dir;
  // HOME points inside the temporary folder and the working directory is that folder too, so
  // expanded and relative paths both create their folders there.
  ScopedEnv home("HOME", (dir / "home/u").c_str());
  WorkingDirectory cwd(dir.path());
  // A bare file name has no folder part, so nothing is created and the path comes back as given.
  EXPECT_EQ(ensure_dir_exists("report.txt"), "report.txt");
  EXPECT_EQ(ensure_dir_exists("~/a/b/c.txt"), dir / "home/u/a/b/c.txt");
  EXPECT_TRUE(fs::is_directory(dir / "home/u/a/b"));
  EXPECT_EQ(ensure_dir_exists("x/y/"), "x/y/");
  EXPECT_TRUE(fs::is_directory(dir / "x/y"));
  // The ~user form looks up that user's home, so this expects root's home to be /root on the test
  // host.
  EXPECT_EQ(ensure_dir_exists("~root/z"), "/root/z");
  // An unknown user leaves the text unexpanded instead of failing.
  EXPECT_EQ(ensure_dir_exists("~no_such_user_here/z"), "~no_such_user_here/z");
  // The folder part names a file: nothing is made and nothing raised here.
  std::ofstream("plain");
  EXPECT_EQ(ensure_dir_exists("plain/z"), "plain/z");
  // The missing folder plain/sub would have to be made under a regular file, so creation fails
  // with system_error.
  EXPECT_THROW(ensure_dir_exists("plain/sub/z"), std::system_error);
}

TEST(ExpandUser, HomeWithTrailingSlashAndRoot) {
  ScopedEnv home("HOME", "/home/u/");
  // A trailing slash on HOME is dropped, so "~" gives /home/u and "~/x" has no doubled slash.
  EXPECT_EQ(expandUser("~"), "/home/u");
  EXPECT_EQ(expandUser("~/x"), "/home/u/x");
  EXPECT_EQ(expandUser("a/~"), "a/~");
  ScopedEnv root("HOME", "/");
  // A HOME of "/" is kept as it is instead of being stripped to nothing.
  EXPECT_EQ(expandUser("~"), "/");
}

TEST(WriteFileContent, WarnsOnlyWhenReplacingWithModeW) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  std::string path = dir / "new/dir/f.txt";
  {
    LogCapture capture;
    // The first write creates new/dir and logs nothing, because the file did not exist yet.
    write_file_content(path, "one");
    EXPECT_EQ(capture.text(), "");
  }
  {
    LogCapture capture;
    write_file_content(path, "two");
    // A second write in the default mode replaces the file and warns, quoting the path as it was
    // passed.
    EXPECT_NE(capture.text().find("WRN " + path + " already exist, will overwrite\n"), std::string::npos);
    EXPECT_EQ(readFile(path), "two");
  }
  {
    LogCapture capture;
    // Appending, passing false as the fourth argument, and mode "wb" each write without a warning,
    // while "wb" still replaces the content.
    write_file_content(path, "+more", "a");
    write_file_content(path, "three", "w", false);
    write_file_content(path, "four", "wb");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(readFile(path), "four");
  }
  std::ofstream(dir / "x.txt") << "old";
  LogCapture capture;
  // The warning quotes the path before tilde expansion, while the write goes to the expanded file.
  write_file_content("~/x.txt", "new");
  EXPECT_NE(capture.text().find("WRN ~/x.txt already exist, will overwrite"), std::string::npos);
  EXPECT_EQ(readFile(dir / "x.txt"), "new");
}

TEST(ReadFileContent, TextDigestAndLineEnds) {
  TempDir dir;
  // A missing file gives nullopt in both forms instead of throwing.
  EXPECT_EQ(read_file_content(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file_content(dir / "missing", true), std::nullopt);
  std::ofstream(dir / "abc") << "abc";
  EXPECT_EQ(read_file_content(dir / "abc"), "abc");
  // With true as the second argument, the result is the hex MD5 digest of the content instead of
  // the content itself.
  EXPECT_EQ(read_file_content(dir / "abc", true), "900150983cd24fb0d6963f7d28e17f72");
  std::ofstream(dir / "crlf", std::ios::binary) << "a\r\nb\rc";
  // "\r\n" and a lone "\r" both become "\n", and the digest form hashes the folded text, so
  // line-end style does not change the digest.
  EXPECT_EQ(read_file_content(dir / "crlf"), "a\nb\nc");
  EXPECT_EQ(read_file_content(dir / "crlf", true), md5Hex("a\nb\nc"));
  // A folder is not a missing file: reading it raises system_error instead of giving nullopt.
  EXPECT_THROW(read_file_content(dir.path().string()), std::system_error);
  std::ofstream(dir / "latin1", std::ios::binary) << "caf\xe9";
  // Content that is not valid UTF-8 raises ValueError.
  EXPECT_THROW(read_file_content(dir / "latin1"), ValueError);
}

TEST(ContentText, OneLineJsonInInsertionOrder) {
  nlohmann::ordered_json mapping;
  mapping["b"] = 1;
  mapping["a"] = nlohmann::ordered_json::array({true, nullptr, "\xc3\xa9"});
  // Keys keep their insertion order, items are separated by ", " and ": ", and non-ASCII text
  // stays as raw UTF-8.
  EXPECT_EQ(contentText(mapping), "{\"b\": 1, \"a\": [true, null, \"\xc3\xa9\"]}");
  struct Case {
    nlohmann::ordered_json value;
    std::string text;
  } cases[] = {
      {2.0, "2.0"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {-7, "-7"},
      {"q\"\\\n\t\x01\x7f", "\"q\\\"\\\\\\n\\t\\u0001\x7f\""},
      {nlohmann::ordered_json::array(), "[]"},
      {nlohmann::ordered_json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentText(c.value), c.text);
  // Binary values have no text form and raise ValueError.
  EXPECT_THROW(contentText(nlohmann::ordered_json::binary({1, 2})), ValueError);
}

TEST(CheckContentMd5, DigestFileFollowsTheContent) {
  TempDir dir;
  std::string digestFile = dir / "sub/content.md5";
  nlohmann::ordered_json first;
  first["b"] = 1;
  first["a"] = nlohmann::ordered_json::array({true, nullptr, "\xc3\xa9"});
  const std::string expected = md5Hex("{\"b\": 1, \"a\": [true, null, \"\xc3\xa9\"]}");

  // No digest file exists yet, so this call writes one (creating sub/) and reports a change by
  // returning false.
  EXPECT_FALSE(check_content_md5(first, digestFile));
  EXPECT_EQ(readFile(digestFile), expected);
  auto stamp = fs::last_write_time(digestFile);
  EXPECT_TRUE(check_content_md5(first, digestFile));
  // Unchanged content leaves the digest file untouched, as the same modification time shows.
  EXPECT_EQ(fs::last_write_time(digestFile), stamp);

  nlohmann::ordered_json reordered;
  reordered["a"] = first["a"];
  reordered["b"] = 1;
  // Reordering the keys changes the text and therefore the digest, so this counts as a change and
  // the file is rewritten.
  EXPECT_FALSE(check_content_md5(reordered, digestFile));
  EXPECT_NE(readFile(digestFile), expected);

  std::ofstream(digestFile) << expected << "\n";
  // The stored digest is compared exactly, so a trailing newline counts as a mismatch and the file
  // is rewritten without it.
  EXPECT_FALSE(check_content_md5(first, digestFile));
  EXPECT_EQ(readFile(digestFile), expected);
}

TEST(ShiftPrint, PrefixAfterEveryLineBreak) {
  struct Case {
    std::string msg;
    int shift;
    bool first;
    std::string expected;
  } cases[] = {
      {"a\nb\n", 2, true, "  a\n  b\n"},
      {"a\nb\n", 2, false, "a\n  b\n"},
      {"", 3, true, "   "},
      {"a\r\nb", 1, true, " a\r\n b"},
      {"a\rb", 1, false, "a\r b"},
      {"x", -2, true, "x"},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", 1, false, "a\v b\f c\x1c d\x1d e\x1e f"},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", 1, false, "a\xc2\x85 b\xe2\x80\xa8 c\xe2\x80\xa9 d"},
      {"\xc3\xa9\xe2\x80\xa6", 1, false, "\xc3\xa9\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // shift spaces go after every line break, and at the very start only when first is true.
    // "\r\n" gets one prefix after the pair, a negative shift adds nothing, and the listed control
    // and multi-byte break characters count as breaks while other UTF-8 text does not.
    EXPECT_EQ(shiftPrint(c.msg, c.shift, c.first), c.expected);
  }
}

TEST(CheckPIDAlive, LiveDeadAndMalformedFiles) {
  TempDir dir;
  std::string pidFile = dir / "p.pid";
  // touchPIDFile writes this process's own PID, so the file names a live process.
  touchPIDFile(pidFile);
  EXPECT_TRUE(checkPIDAlive(pidFile));
  EXPECT_FALSE(checkPIDAlive(dir / "missing.pid"));

  // A child that has exited and been reaped leaves a PID with no live process behind it.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // The number is read with or without a trailing newline.
  for (const std::string& text : {std::to_string(child), std::to_string(child) + "\n"}) {
    std::ofstream(pidFile) << text;
    EXPECT_FALSE(checkPIDAlive(pidFile)) << text;
  }
  // Blanks around the number are accepted, and PID 0 counts as alive.
  std::ofstream(pidFile) << " 0 ";
  EXPECT_TRUE(checkPIDAlive(pidFile));
  // Non-numeric, empty, out-of-range and multiply-signed text all raise ValueError instead of
  // returning false.
  for (const char* bad : {"abc", "", "99999999999999999999", "+-5", "-+5", "++5"}) {
    std::ofstream(pidFile) << bad;
    EXPECT_THROW(checkPIDAlive(pidFile), ValueError) << bad;
  }
}

TEST(CheckPIDAlive, TildeIsAnOrdinaryFolderName) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  WorkingDirectory cwd(dir.path());
  touchPIDFile("~/x.pid");
  EXPECT_TRUE(fs::exists(dir / "home/x.pid"));
  // touchPIDFile expanded the tilde, but checkPIDAlive looks for a folder literally named "~"
  // under the working directory, which does not exist yet.
  EXPECT_FALSE(checkPIDAlive("~/x.pid"));
  fs::create_directories(dir / "~");
  fs::copy_file(dir / "home/x.pid", dir / "~/x.pid");
  // Once that literal folder holds the file, the same path finds this process's PID.
  EXPECT_TRUE(checkPIDAlive("~/x.pid"));
}
