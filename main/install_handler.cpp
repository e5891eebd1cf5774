// Install of a service package: the support server makes the install script
// for this host; it is downloaded piece by piece into a private temporary
// folder and run with bash once the whole of it has arrived.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "main/daemon_settings.hpp"
#include "main/my_web_server.hpp"
#include "main/support/support_download.hpp"
#include "main/temporary_folder.hpp"
#include "main/url_encode.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::logger;

namespace {

// The script file, written as the body arrives; closed by close() or at the end.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& path)
      : path_(path), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (!file_) utils_base::throwSystemError("can not create " + path);
  }

  void append(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t written = ::write(file_.get(), piece.data(), piece.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        utils_base::throwSystemError("can not write " + path_);
      }
      piece.remove_prefix(size_t(written));
    }
  }

  void close() { file_.close("can not close " + path_); }

 private:
  std::string path_;
  utils_base::FileDescriptor file_;
};

bool isCancellation(const boost::system::system_error& error) {
  return error.code() == boost::asio::error::operation_aborted;
}

// Streams the answer for `url` into a new file at `script`. True when the
// whole body arrived under a success status and the file was closed; any
// failure on the way is logged with its trace. Cancellation passes through.
boost::asio::awaitable<bool> downloadScript(HttpSession& session, const std::string& url, const std::string& script) {
  ScriptFile file(script);
  try {
    co_await downloadInPieces(session, url, [&file](std::string_view piece) { file.append(piece); });
    file.close();
    co_return true;
  } catch (const boost::system::system_error& error) {
    if (isCancellation(error)) throw;
    logger.exception(error.what());
  } catch (const std::exception& error) {
    logger.exception(error.what());
  }
  co_return false;
}

}  // namespace

boost::asio::awaitable<void> MyWebServer::onWebPost_install(MainHandler& handler) {
  if (!_checkLogin(handler)) co_return;
  const std::string config = handler.get_argument("config");
  if (config.empty()) {
    handler.write("invalid config " + config);
    co_return;
  }
  if (!HOST_IDENTITY) {
    // Without an identity the support server cannot make a script for this host.
    throw utils_web::HTTPError(503, "can not install " + utils_base::escapeControlChars(config) +
                                        ": this host has no identity");
  }
  const std::string url = support_.TECH_SUPPORT_SERVER + "/daemon/getKIV?identity=" + urlEncode(*HOST_IDENTITY) +
                          "&package=" + urlEncode(config);
  logger.info("prepare install " + url);
  {
    TemporaryFolder folder("kiv_install.");
    const std::string script = folder.path() + "/install.run";
    if (co_await downloadScript(support_.session, url, script)) {
      CommandQueue::Turn turn = co_await commands_.nextTurn();
      logger.info("run kiv install " + script);
      co_await turn.run("bash " + utils_base::shellQuote(script), {.exit_on_error = false, .log_cmd = true});
    }
  }
  handler.redirect("/");
}

}  // namespace kiv_daemon
