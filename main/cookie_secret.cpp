#include "main/cookie_secret.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <exception>

#include "utils_base/digest.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/logger.hpp"
#include "utils_base/temporary_file.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_config/config_file.hpp"

namespace kiv_daemon {
namespace {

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
// starting at once beside one another agree on one secret. Best effort: a
// folder that cannot be locked is used without.
utils_base::FileDescriptor lockFolderOf(const std::string& path) {
  const std::string folder = utils_base::dirname(path);
  utils_base::FileDescriptor lock(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return lock;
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

std::string loadKeptSecret(const std::string& keptFile) {
  const utils_base::FileDescriptor lock = lockFolderOf(keptFile);
  std::optional<std::string> kept;
  try {
    kept = readSecretFile(keptFile);
  } catch (const std::exception& error) {
    // Neither read nor replaced: what is there is not ours to remove.
    logger.warning("can not read the cookie secret in " + keptFile + " (" + error.what() +
                   "): logins last only as long as this process");
    return makeProcessCookieSecret();
  }
  if (kept) {
    const std::optional<std::string> problem = secretProblem(*kept);
    if (!problem) return *kept;
    // As a power cut between creating and writing the file leaves it.
    logger.warning("the cookie secret in " + keptFile + " " + *problem + ": a new one replaces it");
  }
  std::string secret = makeProcessCookieSecret();
  keepSecret(keptFile, secret);
  return secret;
}

}  // namespace

std::string makeProcessCookieSecret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw utils_base::RuntimeError("no random bytes for the cookie secret");
  }
  return utils_base::toHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string loadCookieSecret(const std::optional<std::string>& secretFile, const std::string& keptFile) {
  if (!secretFile) return loadKeptSecret(keptFile);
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
  return *secret;
}

}  // namespace kiv_daemon
