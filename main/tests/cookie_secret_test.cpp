#include "main/cookie_secret.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

TEST(CookieSecret, DeployersFileWinsAndMustHoldSomething) {
  TempDir dir;
  const std::string file = dir.str() + "/secret";
  std::ofstream(file) << "  deployer secret\n";
  EXPECT_EQ(loadCookieSecret(file, dir.str() + "/.kept"), "deployer secret");
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/.kept"));
  std::ofstream(file) << " \n";
  EXPECT_THROW(loadCookieSecret(file, dir.str() + "/.kept"), utils_base::ValueError);
  EXPECT_THROW(loadCookieSecret(dir.str() + "/missing", dir.str() + "/.kept"), std::system_error);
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
