/*
 * Tests loadCookieSecret. It covers the secret kept at a path next to the program, with its lock
 * file, the deployer's own secret file, and the fallback when nothing can be kept. Each call runs
 * on its own io_context through the local helper. Several tests check file modes, log text, and
 * that the secret never appears in the log.
 */
#include "main/cookie_secret.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "main/support/tests/run_on_loop.hpp"
#include "test_support.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"

using kiv_daemon::testing::TempDir;

namespace {

// The secret as the daemon's start-up loads it, on an event loop of its own.
std::string loadCookieSecret(const std::optional<std::string>& secretFile, const std::string& keptFile) {
  // A fresh io_context per call, so one load cannot leave work behind for the next.
  boost::asio::io_context io;
  return kiv_daemon::testing::runOnLoop(io, kiv_daemon::loadCookieSecret(secretFile, keptFile));
}

}  // namespace

TEST(CookieSecret, KeptBesideTheProgramAndReused) {
  TempDir dir;
  const std::string kept = dir.str() + "/.cookie_secret";
  // No deployer file, so a 64-character secret is generated and kept, and the second load must
  // return the same one.
  const std::string first = loadCookieSecret(std::nullopt, kept);
  EXPECT_EQ(first.size(), 64u);
  struct stat info {};
  ASSERT_EQ(stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(loadCookieSecret(std::nullopt, kept), first);
  // The lock beside it is for the daemon's user alone: no other user can hold it.
  ASSERT_EQ(stat((kept + ".lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(CookieSecret, AStartWaitsForTheOneBesideItAndTakesTheSecretItKept) {
  TempDir dir;
  const std::string kept = dir / ".cookie_secret";
  // Another start, between taking the lock and keeping its secret.
  utils_base::FileDescriptor other(::open((kept + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  const std::string theirs(64, 'a');
  boost::asio::io_context io;
  boost::asio::steady_timer later(io, std::chrono::milliseconds(300));
  // After 300 ms the other start writes its secret and drops its descriptor, after which the load
  // is expected to get the lock and read that secret.
  later.async_wait([&](const boost::system::error_code&) {
    kiv_daemon::testing::writeFile(kept, theirs);
    other = utils_base::FileDescriptor();
  });
  kiv_daemon::testing::LogCapture log;
  EXPECT_EQ(kiv_daemon::testing::runOnLoop(io, kiv_daemon::loadCookieSecret(std::nullopt, kept)), theirs);
  EXPECT_NE(log.text().find("waiting for " + kept + ".lock, held by another process"), std::string::npos)
      << log.text();
  // Waiting on another holder is logged, but never as a warning.
  EXPECT_EQ(log.text().find("WRN"), std::string::npos) << log.text();
}

TEST(CookieSecret, PlantedLockIsNeitherFollowedNorWaitedOnAndTheSecretIsStillKept) {
  for (const auto& c : kiv_daemon::testing::plantedEntries()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string kept = dir / ".cookie_secret";
    // Each planted entry sits at the lock path. The load must warn with the open error, still keep
    // a secret, and create nothing at elsewhere.
    c.plant(kept + ".lock", dir / "elsewhere");
    kiv_daemon::testing::LogCapture log;
    const std::string secret = loadCookieSecret(std::nullopt, kept);
    EXPECT_EQ(kiv_daemon::testing::readFile(kept), secret);
    EXPECT_NE(log.text().find("WRN can not lock " + kept + ".lock (" + c.openError + ")"), std::string::npos)
        << log.text();
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  }
}

TEST(CookieSecret, DeployersFileWinsAndMustHoldALongEnoughSecret) {
  TempDir dir;
  const std::string file = dir.str() + "/secret";
  const std::string kept = dir.str() + "/.kept";
  const std::string good(kiv_daemon::kMinCookieSecretLength, 'k');
  // Blanks around the secret are dropped, and a deployer file means nothing is kept next to the
  // program.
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
  // A FIFO must be refused as a ValueError instead of blocking the read.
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
    // Nothing but the secret and its lock is left, and the next start keeps it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // Only the secret and its lock remain, so no temporary file is left behind.
    EXPECT_EQ(names, (std::vector<std::string>{".cookie_secret", ".cookie_secret.lock"}));
    EXPECT_EQ(loadCookieSecret(std::nullopt, kept), secret);
  }
}

TEST(CookieSecret, UnwritableFolderGivesAProcessSecretAndAWarning) {
  TempDir dir;
  kiv_daemon::testing::LogCapture log;
  const std::string kept = dir.str() + "/no/such/folder/.cookie_secret";
  // The folder is missing, so nothing can be kept. Each load makes its own secret, which is why a
  // and b differ.
  const std::string a = loadCookieSecret(std::nullopt, kept);
  const std::string b = loadCookieSecret(std::nullopt, kept);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(log.text().find("can not keep the cookie secret in " + kept), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(a), std::string::npos) << "the secret must never be logged";
}
