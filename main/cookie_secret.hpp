#pragma once
// The secret that signs the web interface's login cookies. Nothing is built
// in that a copy of the program would reveal, and the secret is never logged.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kiv_daemon {

// A secret needs at least this many characters (white space at both ends
// left out); the daemon's own are 64.
inline constexpr std::size_t kMinCookieSecretLength = 32;

// How long a start waits for another one beside it to keep the secret.
inline constexpr std::chrono::seconds kKeptSecretLockWait{5};

// 32 random bytes from the system's CSPRNG as hex text.
// Throws RuntimeError when no random bytes can be had.
std::string makeProcessCookieSecret();

// The secret to sign with:
// - `secretFile` given: that file's content without surrounding white space;
//   ValueError naming the file when it is empty, shorter than
//   kMinCookieSecretLength or not a regular file, std::system_error when it
//   cannot be read;
// - otherwise the one kept in `keptFile`, made once (32 random bytes, readable
//   by this user only) and reused at every later start, so logins survive a
//   restart. A new one is written whole or not at all (a temporary file,
//   flushed to disk, renamed into place); one found empty or too short, as a
//   power cut can leave it, is replaced with a warning. Daemons starting at
//   once beside one another agree on one secret: each holds a lock on
//   `keptFile` + ".lock" (made with mode 0600) while it reads and makes the
//   secret, and waits at most kKeptSecretLockWait for it on the event loop;
//   nothing another user may lock or create holds the start up. When the
//   file can be neither read nor made, a secret for this process only and a
//   warning.
boost::asio::awaitable<std::string> loadCookieSecret(std::optional<std::string> secretFile, std::string keptFile);

}  // namespace kiv_daemon
