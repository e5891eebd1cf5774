#pragma once
// The secret that signs the web interface's login cookies. Nothing is built
// in that a copy of the program would reveal, and the secret is never logged.
#include <optional>
#include <string>

namespace kiv_daemon {

// 32 random bytes from the system's CSPRNG as hex text.
// Throws RuntimeError when no random bytes can be had.
std::string makeProcessCookieSecret();

// The secret to sign with:
// - `secretFile` given: that file's content without surrounding white space;
//   ValueError when it is empty, std::system_error when it cannot be read;
// - otherwise the one kept in `keptFile`, made once (32 random bytes, readable
//   by this user only) and reused at every later start, so logins survive a
//   restart; when it can be neither read nor made, a secret for this process
//   only and a warning.
std::string loadCookieSecret(const std::optional<std::string>& secretFile, const std::string& keptFile);

}  // namespace kiv_daemon
