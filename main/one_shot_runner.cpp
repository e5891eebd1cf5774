#include "main/one_shot_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "main/daemon_settings.hpp"
#include "main/monitor_folders.hpp"
#include "utils_base/async_command.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::FileDescriptor;
using utils_base::logger;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

void requireTrustedFolder(const std::string& path, const struct stat& status) {
  if (const auto reason = untrustedFolderReason(status)) {
    throw UntrustedFolderError("refusing to run scripts from " + path + ": " + *reason);
  }
}

// The shell would open the log itself, but when it cannot it never starts
// bash and the script would be deleted without having run. Opening it here
// first turns that case into an error that leaves the script in place.
void requireWritableLog(const std::string& logPath) {
  const FileDescriptor log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (log.get() < 0) utils_base::throwSystemError("open " + logPath);
}

void removeScript(const std::string& path) {
  // unlink, not remove: a folder named "*.sh" must not be deleted as a script.
  if (::unlink(path.c_str()) != 0) utils_base::throwSystemError("remove " + path);
}

}  // namespace

std::vector<std::string> listOneShotScripts(const std::string& monitorDir) {
  const std::string runOnceDir = monitorDir + "/run_once";
  // The descriptor that is checked is the one that is listed, so the folder
  // cannot be swapped between the check and the listing.
  FileDescriptor fd(::open(runOnceDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    utils_base::throwSystemError("open " + runOnceDir);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) utils_base::throwSystemError("stat " + runOnceDir);
  requireTrustedFolder(runOnceDir, status);
  const std::string parent = monitorDir + "/";  // "" means the root folder, as "/run_once" does
  if (::stat(parent.c_str(), &status) != 0) utils_base::throwSystemError("stat " + parent);
  requireTrustedFolder(monitorDir.empty() ? "/" : monitorDir, status);

  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) utils_base::throwSystemError("opendir " + runOnceDir);
  fd.release();  // closedir owns it now

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) utils_base::throwSystemError("readdir " + runOnceDir);
      break;
    }
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.') && name.ends_with(".sh")) names.emplace_back(name);
  }
  return names;
}

boost::asio::awaitable<void> runOneShotScripts(std::string monitorDir) {
  std::vector<std::string> names;
  try {
    names = listOneShotScripts(monitorDir);
  } catch (const UntrustedFolderError& refused) {
    logger.error(refused.what());
    co_return;
  }
  for (const auto& name : names) {
    const std::string scriptPath = monitorDir + "/run_once/" + name;
    const std::string logPath = monitorDir + "/log/" + name + ".log";
    try {
      logger.info("run file " + scriptPath);
      requireWritableLog(logPath);
      // bash reads the script, so it needs no execute bit and no "#!" line;
      // each path is one quoted word, so no character of a name is shell syntax.
      co_await utils_base::asyncRunCommand(
          "bash " + utils_base::shellQuote(scriptPath) + " >> " + utils_base::shellQuote(logPath),
          {.exit_on_error = false});
      removeScript(scriptPath);
    } catch (const std::exception& error) {
      logger.exception(error.what());
    }
  }
}

boost::asio::awaitable<void> loopCheck(std::uint64_t /*loopCount*/) {
  co_await runOneShotScripts(MONITOR_DIR);
}

}  // namespace kiv_daemon
