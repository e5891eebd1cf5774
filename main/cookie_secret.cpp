#include "main/cookie_secret.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/own_lock_file.hpp"
#include "utils_base/digest.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/temporary_file.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_config/config_file.hpp"

namespace kiv_daemon {
namespace {

namespace asio = boost::asio;
using utils_base::logger;

// The file's text without white space at both ends; none when there is no
// such file. Only a regular file is read (a FIFO must not hold up the start).
std::optional<std::string> readSecretFile(const std::string& path) {
  std::optional<utils_config::ConfigFile> file = utils_config::openConfigFile(path);
  if (!file) return std::nullopt;
  return std::string(utils_base::trim(utils_config::readConfigText(*file)));
}

// Why `secret` cannot sign cookies, or none when it can.
std::optional<std::string> secretProblem(const std::string& secret) {
  if (secret.empty()) return "is empty";
  if (secret.size() < kMinCookieSecretLength) {
    return "is too short: " + std::to_string(secret.size()) + " characters, at least " +
           std::to_string(kMinCookieSecretLength) + " are needed";
  }
  return std::nullopt;
}

// Held while a daemon reads and repairs the kept secret, so that daemons
// starting at once beside one another agree on one secret: a lock on the file
// `keptFile` + ".lock", which only the daemon's user may open (mode 0600), so
// no other user can hold it. Best effort, with one warning: a lock file that
// cannot be made or is no regular file of the daemon's user, a file system
// without locks, or a holder that keeps it longer than kKeptSecretLockWait
// (a daemon of the same user that hangs) leave the secret unlocked. The wait
// is a timer's, so the ending signals are served meanwhile.
asio::awaitable<utils_base::FileDescriptor> lockKeptSecret(const std::string& keptFile) {
  const std::string path = keptFile + ".lock";
  const auto goOnWithout = [&path](const std::string& why) {
    logger.warning("can not lock " + path + " (" + why +
                   "): daemons starting at this moment beside this one may each make a cookie secret of their own");
    return utils_base::FileDescriptor();
  };
  OwnLockFile opened = openOwnLockFile(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened.file) co_return goOnWithout(opened.problem);
  utils_base::FileDescriptor lock = std::move(opened.file);
  const auto deadline = std::chrono::steady_clock::now() + kKeptSecretLockWait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (bool said = false;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) co_return std::move(lock);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) co_return goOnWithout(std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return goOnWithout("held by another process for " + std::to_string(kKeptSecretLockWait.count()) + " seconds");
    }
    if (!said) {
      logger.info("waiting for " + path + ", held by another process");
      said = true;
    }
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Puts `secret` in `path` whole or not at all. False, after a warning, when
// it cannot be kept.
bool keepSecret(const std::string& path, const std::string& secret) {
  try {
    std::optional<utils_base::TemporaryFile> file = utils_base::TemporaryFile::createBeside(path);
    if (!file) utils_base::throwSystemError(path, EACCES);
    file->writeSyncAndClose(secret, path);
    file->renameOver(path);
    utils_base::syncFolderOf(path);
    return true;
  } catch (const std::exception& error) {
    logger.warning("can not keep the cookie secret in " + path + " (" + error.what() +
                   "): logins last only as long as this process");
    return false;
  }
}

asio::awaitable<std::string> loadKeptSecret(const std::string& keptFile) {
  const utils_base::FileDescriptor lock = co_await lockKeptSecret(keptFile);
  std::optional<std::string> kept;
  try {
    kept = readSecretFile(keptFile);
  } catch (const std::exception& error) {
    // Neither read nor replaced: what is there is not ours to remove.
    logger.warning("can not read the cookie secret in " + keptFile + " (" + error.what() +
                   "): logins last only as long as this process");
    co_return makeProcessCookieSecret();
  }
  if (kept) {
    const std::optional<std::string> problem = secretProblem(*kept);
    if (!problem) co_return *kept;
    // As a power cut between creating and writing the file leaves it.
    logger.warning("the cookie secret in " + keptFile + " " + *problem + ": a new one replaces it");
  }
  std::string secret = makeProcessCookieSecret();
  keepSecret(keptFile, secret);
  co_return secret;
}

}  // namespace

std::string makeProcessCookieSecret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw utils_base::RuntimeError("no random bytes for the cookie secret");
  }
  return utils_base::toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

asio::awaitable<std::string> loadCookieSecret(std::optional<std::string> secretFile, std::string keptFile) {
  if (!secretFile) co_return co_await loadKeptSecret(keptFile);
  std::optional<std::string> secret;
  try {
    secret = readSecretFile(*secretFile);
  } catch (const std::system_error& error) {
    utils_base::throwSystemError("can not read the cookie secret file " + *secretFile, error.code().value());
  } catch (const utils_base::RuntimeError& error) {
    throw utils_base::ValueError("the cookie secret file " + *secretFile + " can not be used: " + error.what());
  }
  if (!secret) utils_base::throwSystemError("can not read the cookie secret file " + *secretFile, ENOENT);
  if (const std::optional<std::string> problem = secretProblem(*secret)) {
    throw utils_base::ValueError("the cookie secret file " + *secretFile + " " + *problem);
  }
  co_return *secret;
}

}  // namespace kiv_daemon
