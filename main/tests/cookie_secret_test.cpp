#include "main/cookie_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_support.hpp"
#include "utils_base/errors.hpp"

using kiv_daemon::loadCookieSecret;
using kiv_daemon::testing::TempDir;

TEST(CookieSecret, KeptBesideTheProgramAndReused) {
  TempDir dir;
  const std::string kept = dir.str() + "/.cookie_secret";
  const std::string first = loadCookieSecret(std::nullopt, kept);
  EXPECT_EQ(first.size(), 64u);
  struct stat info {};
  ASSERT_EQ(stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(loadCookieSecret(std::nullopt, kept), first);
}

TEST(CookieSecret, DeployersFileWinsAndMustHoldALongEnoughSecret) {
  TempDir dir;
  const std::string file = dir.str() + "/secret";
  const std::string kept = dir.str() + "/.kept";
  const std::string good(kiv_daemon::kMinCookieSecretLength, 'k');
  std::ofstream(file) << "  " << good << "\n";
  EXPECT_EQ(loadCookieSecret(file, kept), good);
  EXPECT_FALSE(std::filesystem::exists(kept));

  struct Case {
    const char* name;
    std::string content;
    const char* said;
  };
  const Case refused[] = {
      {"empty", "", "is empty"},
      {"blanks only", " \n\t", "is empty"},
      {"one character short", std::string(kiv_daemon::kMinCookieSecretLength - 1, 'k') + "\n", "is too short"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.content;
    try {
      loadCookieSecret(file, kept);
      ADD_FAILURE() << "accepted";
    } catch (const utils_base::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("the cookie secret file " + file + " " + c.said), std::string::npos)
          << error.what();
    }
  }
  EXPECT_THROW(loadCookieSecret(dir.str() + "/missing", kept), std::system_error);
  // A FIFO is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir.str() + "/fifo").c_str(), 0600), 0);
  EXPECT_THROW(loadCookieSecret(dir.str() + "/fifo", kept), utils_base::ValueError);
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(CookieSecret, EmptyOrShortKeptSecretIsReplacedWhole) {
  for (const std::string broken : {"", "0123abcd\n"}) {
    SCOPED_TRACE("kept: \"" + broken + "\"");
    TempDir dir;
    const std::string kept = dir.str() + "/.cookie_secret";
    std::ofstream(kept) << broken;
    ::chmod(kept.c_str(), 0644);
    kiv_daemon::testing::LogCapture log;
    const std::string secret = loadCookieSecret(std::nullopt, kept);
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(kiv_daemon::testing::readFile(kept), secret);
    struct stat info {};
    ASSERT_EQ(stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(log.text().find("the cookie secret in " + kept), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(secret), std::string::npos) << "the secret must never be logged";
    // Nothing but the secret is left beside it, and the next start keeps it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(loadCookieSecret(std::nullopt, kept), secret);
  }
}

TEST(CookieSecret, UnwritableFolderGivesAProcessSecretAndAWarning) {
  TempDir dir;
  kiv_daemon::testing::LogCapture log;
  const std::string kept = dir.str() + "/no/such/folder/.cookie_secret";
  const std::string a = loadCookieSecret(std::nullopt, kept);
  const std::string b = loadCookieSecret(std::nullopt, kept);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(log.text().find("can not keep the cookie secret in " + kept), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(a), std::string::npos) << "the secret must never be logged";
}
