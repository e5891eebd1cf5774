// Restart of an installed service through its control script.
#include <filesystem>

#include "main/my_web_server.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::logger;

namespace {

// One folder name: not empty, no "/", not "." or "..".
bool isServiceName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

boost::asio::awaitable<void> MyWebServer::onWebGet_restart(MainHandler& handler) {
  if (!_checkLogin(handler)) co_return;
  std::optional<std::string> name = handler.get_argument("name", std::nullopt);
  if (!name) throw utils_web::HTTPError(404, "no name specified");
  const std::string dir = state_.folders.HOST_KIV_DIR + "/" + *name;
  std::error_code ec;
  if (!isServiceName(*name) || !std::filesystem::is_directory(dir, ec)) {
    throw utils_web::HTTPError(404, "kiv dir " + utils_base::logValue(dir) + " not exit");
  }
  // Both runs are one command: the queue keeps other commands from coming
  // between the stop and the start.
  CommandQueue::Turn turn = co_await state_.commands.nextTurn();
  logger.info("restart kiv " + utils_base::logValue(*name) + ", dir=" + utils_base::logValue(dir));
  // Both runs happen inside the service folder or not at all: a failed "cd"
  // must not start a script of the daemon's own folder.
  const std::string command = "cd " + utils_base::shellQuote(dir) + " && { ./.init.sh stop; ./.init.sh start; }";
  co_await turn.run(command, {.exit_on_error = false, .log_cmd = true});
  handler.redirect("/");
}

}  // namespace kiv_daemon
