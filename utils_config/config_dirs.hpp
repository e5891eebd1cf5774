#pragma once
// Where configuration files are looked for.
//
// The configuration directories are published in the environment variable
// __CONFIG_DIR (folders joined with ":"), so that commands the process starts
// inherit them. Once __CONFIG_DIR is present, even empty, it is never changed.
// No path is "~"-expanded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils_base/environment.hpp"

namespace utils_config {

// When __CONFIG_DIR is unset and TOPDIR is set: collects the folders (and
// links to folders) in TOPDIR whose names begin with "config", in the order
// the directory lists them, sets __CONFIG_DIR to them joined with ":" and logs
// "set __CONFIG_DIR=..." at info level. Does nothing (and logs nothing) when
// none is found. Never throws for an unusable TOPDIR.
void autoSetConfigDirEnv();

// The real path (absolute, links resolved) of `yamlfile` (".yaml" appended
// when missing) in the working directory, else in the first non-empty entry
// of __CONFIG_DIR that holds it; none when not found.
std::optional<std::string> locateYAML(const std::string& yamlfile);

// `name` with ".yaml" appended unless it already ends with exactly ".yaml".
std::string withYamlSuffix(std::string name);

// A ":"-separated folder list split at every ":", empty entries kept.
std::vector<std::string> splitFolderList(std::string_view list);

using utils_base::environmentValue;

// True when the path names an existing entry (links followed).
bool pathExists(const std::string& path);

// A folder made absolute against the working directory ("" is the working
// directory) with links resolved as far as the folder exists.
std::string realFolderPath(const std::string& folder);

// os.path.join of two parts: an absolute `name`, or an empty `folder`, gives
// `name` unchanged.
std::string joinFolderAndName(const std::string& folder, const std::string& name);

}  // namespace utils_config
