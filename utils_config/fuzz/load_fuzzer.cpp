// Loads arbitrary bytes as a configuration file, with references into a
// fixture file and expressions enabled, and checks that whatever loads also
// survives a write and read back unchanged.
//
// The load is loadYAML's own, with a tighter work budget and expression
// guard: sanitizers and coverage slow every step some twentyfold, and an
// input that used the whole default budget would outlast the run's time-out
// without finding anything that the smaller one does not.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils_base/logger.hpp"
#include "utils_config/load_context.hpp"
#include "utils_config/yaml_reader.hpp"
#include "utils_config/yaml_writer.hpp"
#include "utils_config/yamlfile.hpp"

namespace {

// A folder beside the input with files that inputs reach through "{{ref.x}}"
// and "{{cfg.k}}" paths and templates. The working directory is left alone,
// so libFuzzer's relative corpus and artifact paths keep working.
const std::string& inputPath() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "utils_config_fuzz.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) abort();
    std::filesystem::path dir = pattern;
    std::ofstream(dir / "ref.yaml") << "x: 1\nt: {a: 1, l: [1]}\ns: '{{x}}'\ne: '`1+1`'\n__template__z: {q: 1}\n"
                                       "loop: '{{ref.loop}}'\nother: '{{cfg.k}}'\n";
    std::filesystem::create_directory(dir / "conf");
    std::ofstream(dir / "conf/cfg.yaml") << "k: v\nm: {__merge__: '{{n}}'}\nn: {o: 2}\nback: '{{ref.x}}'\n";
    ::setenv("__CONFIG_DIR", (dir / "conf").c_str(), 1);
    ::unsetenv("TOPDIR");
    utils_base::logger.get().setLevel(utils_base::WARNING);
    return (dir / "input.yaml").string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = inputPath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  utils_config::Node tree;
  try {
    utils_config::LoadBudget budget;
    budget.maxWorkSteps = 4'000'000;
    budget.expressionTimeGuard = std::chrono::seconds(2);
    utils_config::LoadedFiles files;
    tree = utils_config::loadYAMLInBudget(path, std::nullopt, {"__template__"}, utils_config::Node(), budget, files);
  } catch (const std::exception&) {
    return 0;
  }
  std::string written;
  try {
    written = utils_config::writeYAML(tree);
  } catch (const utils_base::ValueError&) {
    return 0;  // a text that is not UTF-8 (an expression can make one)
  } catch (const utils_base::RuntimeError& e) {
    // Templates share containers, which the writer counts at every place.
    if (std::string(e.what()).find("nodes once shared containers are expanded") != std::string::npos) return 0;
    throw;
  }
  utils_config::Node back = utils_config::readYAML(written);
  if (!utils_config::deepEqual(tree, back)) abort();
  return 0;
}
