#pragma once
// The daemon's web interface: status page, login and logout, install of a
// service package and restart of a service. The login state is the signed
// cookie "username" alone; every protected handler checks it first.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "main/daemon_state.hpp"
#include "main/support/support_client.hpp"
#include "utils_web/server.hpp"

namespace kiv_daemon {

class MyWebServer : public utils_web::SimpleWebServer {
 public:
  // The application name "kiv_daemon" selects www/app/kiv_daemon under the web root.
  // The handlers read the identity and the folders from `state`; install and
  // restart scripts wait for their turn in its command queue, which the pass
  // loop's one-shot scripts share. Both objects outlive the server.
  MyWebServer(DaemonState& state, SupportClient& support);

  // True when the request carries a valid, non-empty login cookie; otherwise
  // redirects to "/login" and returns false.
  bool _checkLogin(MainHandler& handler);

  // The status page: identity, QR code and the installed services.
  void onWebGet(MainHandler& handler);

  // The support server's decoded JSON answer, or none for every failure.
  boost::asio::awaitable<std::optional<nlohmann::json>> _webRequest(std::string path, KeywordArgs kwargs);

  boost::asio::awaitable<void> onWebGet_login(MainHandler& handler);
  boost::asio::awaitable<void> onWebPost_login(MainHandler& handler);
  boost::asio::awaitable<void> onWebGet_logout(MainHandler& handler);
  // Downloads the package's install script for this host and runs it.
  boost::asio::awaitable<void> onWebPost_install(MainHandler& handler);
  // Runs the service's control script with "stop", then "start". It waits
  // for its turn and the script on the loop instead of holding it.
  boost::asio::awaitable<void> onWebGet_restart(MainHandler& handler);

 private:
  DaemonState& state_;
  SupportClient& support_;
};

}  // namespace kiv_daemon
