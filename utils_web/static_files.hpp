#pragma once
// Mapping a static route's path group to a file inside the route's folder.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils_base/file_descriptor.hpp"

namespace utils_web {

enum class StaticOutcome { File, NotFound, Forbidden, BadRequest };

// The relative path that `raw_path` (the route's group, still percent-encoded)
// names: nullopt with `outcome` set when it carries a NUL (BadRequest) or a
// ".." segment, encoded or not (Forbidden). "." and empty segments are dropped.
std::optional<std::string> relativeStaticPath(std::string_view raw_path, StaticOutcome& outcome);

struct StaticLookup {
  StaticOutcome outcome = StaticOutcome::NotFound;
  std::string file;  // the real path of the file to serve when outcome is File
};

// Finds the file under `root`: missing -> NotFound; a real path outside the
// real root (a symbolic link leading out) -> Forbidden; a folder serves
// `default_filename` inside it when given, else Forbidden (no listings);
// anything but a regular file -> Forbidden.
StaticLookup findStaticFile(const std::string& root, std::string_view raw_path,
                            const std::optional<std::string>& default_filename);

using utils_base::FileDescriptor;

struct StaticFile {
  StaticOutcome outcome = StaticOutcome::NotFound;
  FileDescriptor file;     // open for reading when outcome is File
  struct stat info {};     // of that file
  std::string name;        // the path asked for, which names the content type
};

// The same rules as findStaticFile, with the file opened once: on kernels with
// openat2 the lookup itself cannot leave `root` (RESOLVE_BENEATH), so no path
// is resolved beforehand. Where openat2 is missing, or refuses an absolute
// link (which may still point inside), findStaticFile decides and its real
// path is opened.
StaticFile openStaticFile(const std::string& root, std::string_view raw_path,
                          const std::optional<std::string>& default_filename);

// Content-Type by file extension; "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view file_path);

}  // namespace utils_web
