#include "utils_web/static_file_handler.hpp"

#include <sys/stat.h>

#include "utils_web/http_date.hpp"
#include "utils_web/static_files.hpp"

namespace utils_web {

void serveStaticFile(MainHandler& handler, const StaticTarget& target) {
  const StaticLookup lookup = findStaticFile(target.root, target.path, target.default_filename);
  switch (lookup.outcome) {
    case StaticOutcome::NotFound:
      throw HTTPError(404);
    case StaticOutcome::Forbidden:
      throw HTTPError(403, "static path refused: " + target.path);
    case StaticOutcome::BadRequest:
      throw HTTPError(400, "NUL in static path");
    case StaticOutcome::File:
      break;
  }
  struct stat st {};
  if (::stat(lookup.file.c_str(), &st) != 0) throw HTTPError(404);
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtime);
  handler.set_header("Last-Modified", httpDate(modified));
  if (auto since = handler.request().header("If-Modified-Since")) {
    if (auto when = parseHttpDate(*since); when && *when >= modified) {
      handler.set_status(304);
      handler.finish();
      return;
    }
  }
  handler.set_header("Content-Type", contentTypeFor(lookup.file));
  ResponseState& response = handler.response();
  response.file_path = lookup.file;
  response.head_only = handler.request().method == "HEAD";
  handler.finish();
}

}  // namespace utils_web
