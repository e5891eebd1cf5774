#include "main/cookie_secret.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "utils_base/digest.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_base/errors.hpp"
#include "utils_base/logger.hpp"

namespace kiv_daemon {
namespace {

std::optional<std::string> readSecret(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return std::string(utils_base::trim(text));
}

// Writes a new secret to `path` unless the file exists; O_EXCL keeps two
// daemons started at once from replacing each other's secret. 0, or the
// errno of the step that failed (EEXIST: the file is there already).
int keepNewSecret(const std::string& path, const std::string& secret) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ssize_t written = ::write(fd, secret.data(), secret.size());
  bool ok = written == ssize_t(secret.size()) && ::fsync(fd) == 0;
  int failure = ok ? 0 : errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) ::unlink(path.c_str());
  return failure;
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
  if (secretFile) {
    std::optional<std::string> secret = readSecret(*secretFile);
    if (!secret) utils_base::throwSystemError("can not read the cookie secret file " + *secretFile);
    if (secret->empty()) throw utils_base::ValueError("the cookie secret file " + *secretFile + " is empty");
    return *secret;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::optional<std::string> kept = readSecret(keptFile); kept && !kept->empty()) return *kept;
    std::string secret = makeProcessCookieSecret();
    const int failure = keepNewSecret(keptFile, secret);
    if (failure == 0) return secret;
    if (failure != EEXIST) {
      utils_base::logger.warning("can not keep the cookie secret in " + keptFile + " (" + std::strerror(failure) +
                                 "): logins last only as long as this process");
      return secret;
    }
    // Another process made the file in between: read its secret.
  }
  utils_base::logger.warning("can not read the cookie secret in " + keptFile +
                             ": logins last only as long as this process");
  return makeProcessCookieSecret();
}

}  // namespace kiv_daemon
