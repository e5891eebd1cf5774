#pragma once
// The built-in static-file handler: GET and HEAD of files inside one folder.
#include <boost/asio/awaitable.hpp>

#include "utils_web/request_handler.hpp"
#include "utils_web/routes.hpp"

namespace utils_web {

// Answers with the file that `target` names: 404 when missing, 403 when it
// leads out of the folder or names a folder without a default file, 400 for a
// NUL; 304 when If-Modified-Since is not older than the file. Throws HTTPError.
void serveStaticFile(MainHandler& handler, const StaticTarget& target);

}  // namespace utils_web
