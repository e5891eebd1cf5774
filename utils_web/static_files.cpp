/*
 * Turns a route's percent-encoded path into a file inside a root folder and opens it.
 * relativeStaticPath cleans the path first. openStaticFile then opens it with openat2 beneath a
 * descriptor of the root, so the kernel keeps the lookup inside. When openat2 is missing or
 * answers EXDEV, findStaticFile resolves real paths and checks containment by prefix, and
 * openFoundFile opens the path it finds. Both routes apply the default filename to folders, and
 * only regular files come back with outcome File.
 */
#include "utils_web/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "utils_base/file_system.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_web/form_parser.hpp"

namespace utils_web {
namespace {

using utils_base::realPath;

// The separator check keeps "/srv/www2" from counting as under "/srv/www"; a root of "/" contains
// every absolute path.
bool isUnder(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// openat2 below `dir` (nullopt when the kernel lacks it); errno is kept.
std::optional<FileDescriptor> openBeneath(int dir, const std::string& relative) {
  // Zeroed, so mode is 0, as openat2 requires without O_CREAT.
  open_how how{};
  // O_NONBLOCK: a FIFO in the folder must not hold the loop in open().
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // RESOLVE_BENEATH makes the kernel fail with EXDEV any step that would leave `dir`, including
  // ".." and absolute links; RESOLVE_NO_MAGICLINKS fails /proc-style links with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  // ENOSYS and EPERM both send the caller to the real-path route; any other failure comes back as
  // a descriptor made from the negative result, with errno untouched.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return std::nullopt;
  return FileDescriptor(static_cast<int>(fd));
}

// EACCES and ELOOP are refusals; ENOENT, ENOTDIR and the rest read as missing.
StaticOutcome outcomeOfOpenError(int error) {
  // ELOOP: a link loop or a magic link.
  return error == ELOOP || error == EACCES ? StaticOutcome::Forbidden : StaticOutcome::NotFound;
}

// The fallback route: the real path is opened fresh and checked again with fstat, since it may
// have changed after findStaticFile's stat. Any open or fstat failure, or a non-regular file,
// yields NotFound. `name` stays the requested relative name for the content type.
StaticFile openFoundFile(const std::string& root, std::string_view raw_path,
                         const std::optional<std::string>& default_filename, std::string name) {
  StaticLookup lookup = findStaticFile(root, raw_path, default_filename);
  StaticFile result;
  result.outcome = lookup.outcome;
  if (lookup.outcome != StaticOutcome::File) return result;
  try {
    result.file = utils_base::openFile(lookup.file, O_RDONLY | O_NONBLOCK);
  } catch (const std::system_error&) {
    return StaticFile{};
  }
  if (::fstat(result.file.get(), &result.info) != 0 || !S_ISREG(result.info.st_mode)) return StaticFile{};
  result.name = std::move(name);
  return result;
}

}  // namespace

StaticFile openStaticFile(const std::string& root, std::string_view raw_path,
                          const std::optional<std::string>& default_filename) {
  StaticFile result;
  std::optional<std::string> relative = relativeStaticPath(raw_path, result.outcome);
  // relativeStaticPath has already set BadRequest or Forbidden in result.outcome.
  if (!relative) return result;
  FileDescriptor folder;
  try {
    // An O_PATH descriptor only anchors the lookups below; a root that cannot be opened reads as
    // NotFound.
    folder = utils_base::openFile(root, O_PATH | O_DIRECTORY);
  } catch (const std::system_error&) {
    return StaticFile{};
  }

  // The root itself is opened as ".", so its default file applies like any folder's.
  std::string name = relative->empty() ? "." : *relative;
  std::optional<FileDescriptor> file = openBeneath(folder.get(), name);
  // EXDEV also comes for an absolute link that points back inside the folder,
  // which the real-path check serves; it refuses what really leads out.
  if (!file || (!*file && errno == EXDEV)) return openFoundFile(root, raw_path, default_filename, name);
  // errno is read right after the failed openBeneath, before another call can change it.
  if (!*file) return StaticFile{outcomeOfOpenError(errno), {}, {}, {}};
  if (::fstat(file->get(), &result.info) != 0) return StaticFile{};
  if (S_ISDIR(result.info.st_mode)) {
    if (!default_filename || default_filename->empty()) return StaticFile{StaticOutcome::Forbidden, {}, {}, {}};
    StaticOutcome inner = StaticOutcome::File;
    // The default filename is cleaned like a request path: a ".." in it, or one that reduces to
    // nothing such as "./", is Forbidden.
    std::optional<std::string> default_relative = relativeStaticPath(*default_filename, inner);
    if (!default_relative || default_relative->empty()) return StaticFile{StaticOutcome::Forbidden, {}, {}, {}};
    // For example "docs" with "index.html" becomes "docs/index.html", and the root gives
    // "./index.html".
    name = name + "/" + *default_relative;
    file = openBeneath(folder.get(), name);
    if (!file || (!*file && errno == EXDEV)) return openFoundFile(root, raw_path, default_filename, name);
    if (!*file) return StaticFile{outcomeOfOpenError(errno), {}, {}, {}};
    if (::fstat(file->get(), &result.info) != 0) return StaticFile{};
  }
  // FIFOs, devices and sockets are refused; O_NONBLOCK kept their open from blocking.
  if (!S_ISREG(result.info.st_mode)) return StaticFile{StaticOutcome::Forbidden, {}, {}, {}};
  result.outcome = StaticOutcome::File;
  result.file = std::move(*file);
  result.name = std::move(name);
  return result;
}

std::optional<std::string> relativeStaticPath(std::string_view raw_path, StaticOutcome& outcome) {
  // Decoding comes before splitting, so "%2e%2e" is caught as ".." and "%2F" splits segments.
  const std::string decoded = percentDecode(raw_path, false);
  if (decoded.find('\0') != std::string::npos) {
    outcome = StaticOutcome::BadRequest;
    return std::nullopt;
  }
  std::string relative;
  std::string_view rest = decoded;
  // Segments are joined with single slashes: "a//./b/" becomes "a/b", "a/../b" is Forbidden, and
  // "" stays "" to name the root.
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      outcome = StaticOutcome::Forbidden;
      return std::nullopt;
    }
    if (!segment.empty() && segment != ".") {
      if (!relative.empty()) relative += '/';
      relative.append(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  outcome = StaticOutcome::File;
  return relative;
}

StaticLookup findStaticFile(const std::string& root, std::string_view raw_path,
                            const std::optional<std::string>& default_filename) {
  StaticLookup lookup;
  std::optional<std::string> relative = relativeStaticPath(raw_path, lookup.outcome);
  if (!relative) return lookup;
  // Both sides are resolved, so a root reached through a link still contains its own files.
  const std::optional<std::string> real_root = realPath(root);
  if (!real_root) return {StaticOutcome::NotFound, {}};
  std::string candidate = relative->empty() ? root : root + "/" + *relative;
  std::optional<std::string> real = realPath(candidate);
  if (!real) return {StaticOutcome::NotFound, {}};
  if (!isUnder(*real, *real_root)) return {StaticOutcome::Forbidden, {}};
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return {StaticOutcome::NotFound, {}};
  if (S_ISDIR(st.st_mode)) {
    if (!default_filename || default_filename->empty()) return {StaticOutcome::Forbidden, {}};
    StaticOutcome inner = StaticOutcome::File;
    std::optional<std::string> default_relative = relativeStaticPath(*default_filename, inner);
    if (!default_relative || default_relative->empty()) return {StaticOutcome::Forbidden, {}};
    // The default file is resolved and checked again, since it may itself be a link that leads
    // out.
    real = realPath(*real + "/" + *default_relative);
    if (!real) return {StaticOutcome::NotFound, {}};
    if (!isUnder(*real, *real_root)) return {StaticOutcome::Forbidden, {}};
    if (::stat(real->c_str(), &st) != 0) return {StaticOutcome::NotFound, {}};
  }
  if (!S_ISREG(st.st_mode)) return {StaticOutcome::Forbidden, {}};
  return {StaticOutcome::File, std::move(*real)};
}

std::string_view contentTypeFor(std::string_view file_path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html; charset=UTF-8"},
      {"htm", "text/html; charset=UTF-8"},
      {"css", "text/css; charset=UTF-8"},
      {"js", "text/javascript; charset=UTF-8"},
      {"mjs", "text/javascript; charset=UTF-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=UTF-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"ts", "text/plain; charset=UTF-8"},
  }};
  // Only the last path segment is searched, so a dot in a folder name is not taken as an
  // extension.
  std::size_t slash = file_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  // A leading dot, as in ".htaccess", counts as no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // Lowercased before the linear scan of kTypes: "Main.JS" matches "js".
  const std::string ext = utils_base::toLowerAscii(base.substr(dot + 1));
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace utils_web
