#pragma once
// Runs tests/fake_support_server.py for the life of the object and talks to
// its control API (blocking calls; use them while the test's loop is idle).
// The server's certificates and keys lie in a folder of the object's own,
// removed with it however the server ended.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace kiv_daemon::testing {

class FakeSupportServer {
 public:
  // `arguments` go to the script ("--self-signed", "--san", ...).
  explicit FakeSupportServer(std::vector<std::string> arguments = {});
  ~FakeSupportServer();
  FakeSupportServer(const FakeSupportServer&) = delete;
  FakeSupportServer& operator=(const FakeSupportServer&) = delete;

  // One answer (or a list of them) as the script's POST /_control takes it.
  void answer(const nlohmann::json& answers) const;
  // The requests the server received, oldest first.
  nlohmann::json requests() const;
  // Lets the answers held under `name` (their "hold") go on.
  void release(const std::string& name) const;
  void reset() const;

  int port = 0;
  std::string url;     // "https://127.0.0.1:<port>"
  std::string caFile;  // what a client must trust to reach this server

 private:
  std::string call(const std::string& path, const std::string* postBody) const;
  test_support::TempDir folder_;  // first made, last removed: after the server has ended
  pid_t pid_ = -1;
  std::string certificateName_;
};

}  // namespace kiv_daemon::testing
