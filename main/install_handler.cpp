// Install of a service package: the support server makes the install script
// for this host; it is downloaded piece by piece into a private temporary
// folder and run with bash once the whole of it has arrived.
#include <fcntl.h>
#include <unistd.h>

#include "main/my_web_server.hpp"
#include "main/temporary_folder.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/file_system.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::logger;

namespace {

// The script file, written as the body arrives and closed when it is complete.
class ScriptFile : public DownloadSink {
 public:
  explicit ScriptFile(const std::string& path)
      : path_(path), file_(utils_base::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, "can not create")) {}

  void append(std::string_view piece) override { utils_base::writeAll(file_.get(), piece, "can not write " + path_); }

  void finish() override { file_.close("can not close " + path_); }

 private:
  std::string path_;
  utils_base::FileDescriptor file_;
};

}  // namespace

boost::asio::awaitable<void> MyWebServer::onWebPost_install(MainHandler& handler) {
  if (!_checkLogin(handler)) co_return;
  const std::string config = handler.get_argument("config");
  if (config.empty()) {
    handler.write("invalid config " + config);
    co_return;
  }
  const std::optional<std::string>& identity = state_.identity.HOST_IDENTITY;
  if (!identity) {
    // Without an identity the support server cannot make a script for this host.
    throw utils_web::HTTPError(503, "can not install " + utils_base::logValue(config) +
                                        ": this host has no identity");
  }
  {
    TemporaryFolder folder("kiv_install.");
    const std::string script = folder.path() + "/install.run";
    ScriptFile file(script);
    if (co_await support_.downloadInstallScript(*identity, config, file)) {
      CommandQueue::Turn turn = co_await state_.commands.nextTurn();
      logger.info("run kiv install " + script);
      co_await turn.run("bash " + utils_base::shellQuote(script), {.exit_on_error = false, .log_cmd = true});
    }
  }
  handler.redirect("/");
}

}  // namespace kiv_daemon
