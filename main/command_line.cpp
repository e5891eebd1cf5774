#include "main/command_line.hpp"

#include <docopt/docopt.h>

namespace kiv_daemon {

std::string usageText() {
  return "Usage:\n    " + std::string(program_name) + " [options] \n\n    --version                   Show the version\n";
}

std::string usageSection() {
  const std::string text = usageText();
  const auto firstEmptyLine = text.find("\n\n");
  std::string section = text.substr(0, firstEmptyLine);
  const auto end = section.find_last_not_of(" \t\r\n");
  section.erase(end + 1);
  return section + "\n";
}

namespace {
// docopt 0.6.2 only reads option descriptions under an "Options:" header;
// the printed text must stay without one, so only the parsed copy gets it.
std::string parserUsageText() {
  std::string text = usageText();
  text.insert(text.find("\n\n") + 2, "Options:\n");
  return text;
}
}  // namespace

std::optional<int> checkCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    // --version is an ordinary flag here: the parser must not answer it itself.
    docopt::docopt_parse(parserUsageText(), args, /*help=*/true, /*version=*/false);
    return std::nullopt;
  } catch (const docopt::DocoptExitHelp&) {
    out << usageText() << std::flush;
    return 0;
  } catch (const docopt::DocoptArgumentError& error) {
    const std::string message = error.what();
    if (!message.empty()) err << message << "\n";
    err << usageSection() << std::flush;
    return 1;
  }
}

}  // namespace kiv_daemon
