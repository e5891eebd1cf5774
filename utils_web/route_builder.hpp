#pragma once
// From a server's handler method names and the options of `run` to the route
// list and the settings of its application. The builder does no I/O: it learns
// which folders exist through `RouteInputs::is_directory`, and hands back the
// messages for `run` to log; `run` creates the temporary folder, listens and logs.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils_web/routes.hpp"

namespace utils_web {

// What the routes are built from besides the options.
struct RouteInputs {
  std::string appname;
  std::string tmppath;  // the server's temporary folder so far
  // The handler methods that can be called, in any order; names that spell no
  // route ("onWebGet", "onWebPost") are passed over.
  std::vector<std::string> method_names;
  std::string program_path;       // the first word of the command line
  std::string program_directory;  // the root path when the options name none
  std::function<bool(const std::string&)> is_directory;
};

struct LogMessage {
  int level;
  std::string text;
};

struct RouteTable {
  // In the order they are tried; the application puts the framework's own
  // "/static/", "/favicon.ico" and "/robots.txt" routes ahead of them.
  std::vector<Route> routes;
  nlohmann::ordered_json settings;
  std::string tmppath;                // the server's temporary folder from now on
  std::vector<LogMessage> messages;   // for `run` to log, in this order
};

RouteTable buildRoutes(const RouteInputs& inputs, const RunOptions& options);

}  // namespace utils_web
