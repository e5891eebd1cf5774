/*
 * Answers a static route with one file: openStaticFile's outcome becomes a 404, 403 or 400
 * HTTPError, and for a found file Last-Modified is set. A matching If-Modified-Since ends the
 * request with 304. Otherwise files up to kInMemoryLimit are read whole into the body, and larger
 * ones hand their open descriptor to the response.
 */
#include "utils_web/static_file_handler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils_base/text_utils.hpp"
#include "utils_web/http_date.hpp"
#include "utils_web/static_files.hpp"

namespace utils_web {

namespace {

// Files up to this size go out from memory: one read, and no file body to
// set up on the connection.
constexpr off_t kInMemoryLimit = 64 * 1024;

// The whole of a small file; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const FileDescriptor& file, off_t size) {
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    // pread at offset `done` ignores the descriptor's file position, and the loop covers short
    // reads; a 100-byte file may arrive as 60 then 40.
    ssize_t n = ::pread(file.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shrunk meanwhile: send what is there
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

}  // namespace

void serveStaticFile(MainHandler& handler, const StaticTarget& target) {
  StaticFile lookup = openStaticFile(target.root, target.path, target.default_filename);
  switch (lookup.outcome) {
    case StaticOutcome::NotFound:
      throw HTTPError(404);
    case StaticOutcome::Forbidden:
      throw HTTPError(403, "static path refused: " + utils_base::logValue(target.path));
    case StaticOutcome::BadRequest:
      throw HTTPError(400, "NUL in static path");
    case StaticOutcome::File:
      break;
  }
  const std::int64_t modified = static_cast<std::int64_t>(lookup.info.st_mtime);
  handler.set_header("Last-Modified", httpDate(modified));
  if (auto since = handler.request().header("If-Modified-Since")) {
    // Whole seconds on both sides: a client date equal to the mtime gives 304, one second earlier
    // gives the full answer, and an unparsable date is ignored.
    if (auto when = parseHttpDate(*since); when && *when >= modified) {
      handler.set_status(304);
      handler.finish();
      return;
    }
  }
  handler.set_header("Content-Type", contentTypeFor(lookup.name));
  ResponseState& response = handler.response();
  response.head_only = handler.request().method == "HEAD";
  // The limit is inclusive: 65536 bytes goes from memory, 65537 bytes by descriptor.
  if (lookup.info.st_size <= kInMemoryLimit) {
    std::optional<std::string> content = readSmallFile(lookup.file, lookup.info.st_size);
    // A read failure after a successful open is answered as a missing file.
    if (!content) throw HTTPError(404);
    response.body = std::move(*content);
  } else {
    response.file = std::make_shared<FileDescriptor>(std::move(lookup.file));
  }
  handler.finish();
}

}  // namespace utils_web
