// The web application server under load in the benchmark (bench/run_web_bench.sh):
// a login page rendered from a template on every request, a PNG through the
// static routes, and a redirect — the three kinds of answer the daemon gives most.
//
//   web_bench_server PORT ROOTPATH [COOKIE_SECRET]
//
// Files come from ROOTPATH/www/app/bench/{templates,static}. It listens on
// 127.0.0.1 only and runs until SIGINT or SIGTERM.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "utils_base/logger.hpp"
#include "utils_web/server.hpp"

namespace {

class BenchWebServer : public utils_web::SimpleWebServer {
 public:
  BenchWebServer() : SimpleWebServer("bench") {
    addHandler("onWebGet_login", &BenchWebServer::loginPage);
    addHandler("onWebGet_go", &BenchWebServer::go);
  }

  // Builds its values per request, as a real page would, so their cost is measured too.
  void loginPage(MainHandler& handler) {
    nlohmann::json values = {
        {"title", "Sign in"},
        {"hint", "Sign in with the account of this device. Cookies must be enabled."},
        {"error", handler.get_argument("error", "")},
        {"username", handler.get_argument("username", "")},
        {"button", "Sign in"},
        {"links", nlohmann::json::array({{{"href", "/help"}, {"text", "Help & support"}},
                                         {{"href", "/reset"}, {"text", "Forgot your password?"}},
                                         {{"href", "/about"}, {"text", "About <this> device"}}})},
        {"footer", "Resident service daemon web interface"},
    };
    handler.render("login.html", std::move(values));
  }

  void go(MainHandler& handler) { handler.redirect("/login"); }
};

// The cookie secret only has to be unguessable for this run.
std::string randomSecret() {
  std::random_device device;
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "0123456789abcdef"[device() % 16];
  return secret;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: web_bench_server PORT ROOTPATH [COOKIE_SECRET]\n";
    return 2;
  }
  try {
    // A line per request at INFO would measure the terminal, not the server.
    setenv("__LOG_LEVEL", "WARNING", 0);
    utils_base::initLogging();

    const int port = std::stoi(argv[1]);
    const std::string secret = argc == 4 ? argv[3] : randomSecret();
    BenchWebServer server;
    server.run({.port = port,
                .blocking = true,
                .rootpath = std::string(argv[2]),
                .listen_address = "127.0.0.1",
                .cookie_secret = secret});
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "web_bench_server: " << error.what() << "\n";
    return 1;
  }
}
