#pragma once
// The daemon's command line: a usage text with one option, --version, that is
// accepted and has no effect.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_daemon {

// Fixed at build time: the usage text names the program by this, whatever
// name it was started by.
inline constexpr std::string_view program_name = "main";

// The usage text exactly as -h prints it (ends with one line break).
std::string usageText();

// The part of the usage text from "Usage:" to the first empty line, trimmed,
// with one line break: what a rejected command line prints.
std::string usageSection();

// Checks the words after the program path. nullopt: start-up goes on.
// Otherwise the exit status, after the help (to `out`) or the parser's error
// line and the usage section (to `err`) has been written.
std::optional<int> checkCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kiv_daemon
