#pragma once
// Finds the folder that holds the program, so that the daemon works from
// there whatever directory it was started in.
#include <string>

namespace kiv_daemon {

// The directory part of `startPath` (the program's argv[0]), made absolute
// against the current working directory, with symbolic links resolved. A bare
// name (no "/"), as when a shell found the program on PATH, has no directory
// part: then the program's own file is taken from /proc/self/exe.
// Throws std::system_error when the folder cannot be resolved.
std::string programDirectory(const std::string& startPath);

// Makes `directory` the working directory; std::system_error when it cannot.
void changeWorkingDirectory(const std::string& directory);

}  // namespace kiv_daemon
