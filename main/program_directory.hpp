#pragma once
// Finds the folder that holds the program, so that the daemon works from
// there whatever directory it was started in.
#include <string>

namespace kiv_daemon {

// The folder of the program file that `startPath` (the program's argv[0])
// names, made absolute against the current working directory, with symbolic
// links resolved: those of its folders and those of the file itself, so a
// link to the program gives the real program's folder. When no file has that
// name, the directory part of `startPath`, resolved likewise. A bare name (no
// "/"), as when a shell found the program on PATH, has no directory part:
// then the program's own file is taken from /proc/self/exe.
// Throws std::system_error when the folder cannot be resolved.
std::string programDirectory(const std::string& startPath);

// Makes `directory` the working directory; std::system_error when it cannot.
void changeWorkingDirectory(const std::string& directory);

}  // namespace kiv_daemon
