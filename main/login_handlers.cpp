// Login, logout and the login page.
#include "main/my_web_server.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::logger;

boost::asio::awaitable<void> MyWebServer::onWebGet_login(MainHandler& handler) {
  handler.render("login.html");
  co_return;
}

boost::asio::awaitable<void> MyWebServer::onWebPost_login(MainHandler& handler) {
  std::optional<std::string> username = handler.get_body_argument("username", std::nullopt);
  std::optional<std::string> password = handler.get_body_argument("password", std::nullopt);
  if (!username || !password || username->empty()) {
    handler.redirect("/login");
    co_return;
  }
  // The name comes from the form: escaped, it cannot write a log record of its
  // own, and shortened, a huge one cannot flood the log; the support server gets it whole.
  logger.info("username = " + utils_base::logValue(*username));
  KeywordArgs fields;
  fields.emplace_back("username", *username);
  fields.emplace_back("password", *password);
  std::optional<nlohmann::json> answer = co_await _webRequest("daemon/login", std::move(fields));
  if (!answer) throw utils_web::HTTPError(403, "can not login with user " + utils_base::logValue(*username));
  handler.set_signed_cookie("username", *username, 1);
  handler.redirect("/");
}

boost::asio::awaitable<void> MyWebServer::onWebGet_logout(MainHandler& handler) {
  handler.set_signed_cookie("username", "");
  handler.redirect("/login");
  co_return;
}

}  // namespace kiv_daemon
