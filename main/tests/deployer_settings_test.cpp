/*
 * Tests that loadDeployerSettings reads kiv_daemon.yaml from the working directory. A readable
 * file fills each known field, and an unknown key is only named in the log. Values it cannot use
 * raise ValueError, while a missing or empty file leaves every setting unset.
 */
#include "main/deployer_settings.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "utils_base/errors.hpp"

using namespace kiv_daemon;
using kiv_daemon::testing::TempDir;
using kiv_daemon::testing::WorkingDirectory;
using kiv_daemon::testing::writeFile;

TEST(DeployerSettings, ReadFromTheProgramFolder) {
  TempDir dir;
  WorkingDirectory cwd(dir.path());
  EXPECT_FALSE(loadDeployerSettings().support_server);  // no file: defaults

  writeFile(dir.path() / "kiv_daemon.yaml",
            "support_server: https://support.example:20443/\n"
            "support_ca_file: /etc/kiv/ca.pem\n"
            "cookie_secret_file: secret.txt\n"
            "suport_server: typo\n");
  kiv_daemon::testing::LogCapture log;
  DeployerSettings settings = loadDeployerSettings();
  EXPECT_EQ(settings.support_server, "https://support.example:20443");
  EXPECT_EQ(settings.support_ca_file, "/etc/kiv/ca.pem");
  EXPECT_EQ(settings.cookie_secret_file, "secret.txt");
  // An unrecognised key does not fail the load; it only produces a log record naming it.
  EXPECT_NE(log.text().find("unknown setting suport_server"), std::string::npos) << log.text();
}

TEST(DeployerSettings, UnusableValuesAreRefused) {
  TempDir dir;
  WorkingDirectory cwd(dir.path());
  // Each text must make loading throw: a plain http server, a top-level list instead of a map, and
  // a list where the server string belongs.
  for (const char* text : {"support_server: http://plain.example:20443\n", "- a list\n",
                           "support_server: [https://a]\n"}) {
    writeFile(dir.path() / "kiv_daemon.yaml", text);
    EXPECT_THROW(loadDeployerSettings(), utils_base::ValueError) << text;
  }
  // An empty file counts like a missing one: every setting stays unset.
  writeFile(dir.path() / "kiv_daemon.yaml", "");
  EXPECT_FALSE(loadDeployerSettings().support_ca_file);
}
