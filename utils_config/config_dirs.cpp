/*
 * Finds configuration files. When __CONFIG_DIR is unset and TOPDIR is set, autoSetConfigDirEnv
 * collects every config* folder under TOPDIR, whose folder part may itself be a glob pattern, and
 * exports them colon-joined as __CONFIG_DIR. locateYAML adds .yaml to the name and checks it
 * against the current folder first, then against each listed folder in order, returning the real
 * path of the first match.
 */
#include "utils_config/config_dirs.hpp"

#include "utils_base/text_utils.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "utils_base/file_system.hpp"
#include "utils_base/logger.hpp"

namespace utils_config {

namespace {

bool hasPatternCharacters(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The folder part of "<TOPDIR>/config*" as a file-name pattern split gives it:
// trailing "/" removed unless the part is only slashes.
std::string patternFolder(const std::string& topdir) {
  // For TOPDIR "/a/b/" the head "/a/b//" is trimmed to "/a/b"; for "/" it stays "//" because it is
  // made only of slashes.
  std::string head = topdir + "/";
  if (head.find_first_not_of('/') != std::string::npos)
    while (head.size() > 1 && head.back() == '/') head.pop_back();
  return head;
}

// Folders that the folder part names: itself, or its matches when it holds
// pattern characters of its own.
std::vector<std::string> expandFolderPart(const std::string& folder) {
  if (!hasPatternCharacters(folder)) return {folder};
  std::vector<std::string> folders;
  glob_t g{};
  // A pattern with no matches, or a failed glob, yields an empty list, so that TOPDIR contributes
  // no folders.
  if (::glob(folder.c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) folders.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return folders;
}

// Entries of `folder` beginning with "config" that are folders, in the
// directory's own order.
std::vector<std::string> configFoldersIn(const std::string& folder) {
  std::vector<std::string> found;
  // An empty folder part means the current folder.
  auto dir = utils_base::DirectoryReader::open(folder.empty() ? "." : folder);
  if (!dir) return found;
  while (const std::optional<std::string> name = dir.nextName()) {
    if (!name->starts_with("config")) continue;
    std::string path = utils_base::joinPath(folder, *name);
    // Each entry is checked as a directory on its joined path, so a plain file whose name starts
    // with "config" is left out.
    if (utils_base::isDirectory(path)) found.push_back(path);
  }
  return found;
}

}  // namespace


bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string withYamlSuffix(std::string name) {
  if (!name.ends_with(".yaml")) name += ".yaml";
  return name;
}

std::vector<std::string> splitFolderList(std::string_view list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = list.find(':', start);
    // Every colon starts a new part, so "a::b" gives a, an empty part and b, and an empty list
    // gives one empty part; locateYAML skips the empty ones.
    parts.emplace_back(list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

std::string realFolderPath(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An empty folder is taken as the current one; if it cannot be made absolute, the folder comes
  // back unchanged.
  fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return folder;
  // weakly_canonical resolves the existing leading part and accepts a missing rest; on error the
  // absolute path is used instead.
  fs::path real = fs::weakly_canonical(absolute, ec);
  std::string text = (ec ? absolute : real).string();
  // A trailing slash is dropped except when the path is the root itself.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string joinFolderAndName(const std::string& folder, const std::string& name) {
  // An absolute name, or an empty folder, returns the name as given.
  if (folder.empty() || name.starts_with('/')) return name;
  return utils_base::joinPath(folder, name);
}

void autoSetConfigDirEnv() {
  // An __CONFIG_DIR that is already set is kept, so the environment overrides the search.
  if (environmentValue("__CONFIG_DIR")) return;
  auto topdir = environmentValue("TOPDIR");
  if (!topdir) return;
  std::string joined;
  for (const std::string& folder : expandFolderPart(patternFolder(*topdir)))
    for (const std::string& path : configFoldersIn(folder)) joined += (joined.empty() ? "" : ":") + path;
  if (joined.empty()) return;
  utils_base::logger.info("set __CONFIG_DIR=" + joined);
  ::setenv("__CONFIG_DIR", joined.c_str(), 1);
}

std::optional<std::string> locateYAML(const std::string& yamlfile) {
  std::string name = withYamlSuffix(yamlfile);
  // A name that exists relative to the current folder wins over the configured folders.
  if (pathExists(name)) return utils_base::realPath(name);
  auto dirs = environmentValue("__CONFIG_DIR");
  if (!dirs) return std::nullopt;
  for (const std::string& dir : splitFolderList(*dirs)) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (pathExists(candidate)) return utils_base::realPath(candidate);
  }
  return std::nullopt;
}

}  // namespace utils_config
