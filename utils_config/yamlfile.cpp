#include "utils_config/yamlfile.hpp"

#include <cerrno>
#include <filesystem>
#include <utility>

#include "utils_base/errors.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_config/atomic_file.hpp"
#include "utils_config/config_file.hpp"
#include "utils_config/load_context.hpp"
#include "utils_config/yaml_reader.hpp"
#include "utils_config/yaml_writer.hpp"

namespace utils_config {

using utils_base::throwSystemError;

namespace {

// Rethrows the error being handled as the same kind with a line naming the
// file added, so that the error of any load says which file it came from.
// The operating system's errors name their path already and pass unchanged,
// as does anything that is not one of the loader's kinds.
[[noreturn]] void rethrowNamingFile(const std::string& path) {
  const std::string where = "\n  in " + path;
  try {
    throw;
  } catch (const utils_base::LookupError& e) {
    throw utils_base::LookupError(e.what() + where);
  } catch (const utils_base::ValueError& e) {
    throw utils_base::ValueError(e.what() + where);
  } catch (const utils_base::FileNotFoundError& e) {
    throw utils_base::FileNotFoundError(e.what() + where);
  } catch (const YAMLError& e) {
    throw YAMLError(e.what() + where);
  } catch (const utils_base::RuntimeError& e) {
    throw utils_base::RuntimeError(e.what() + where);
  }
}

}  // namespace

Node loadYAMLInBudget(const std::string& filename, const std::optional<std::string>& search_path,
                      const std::vector<std::string>& skip_keys_regex, const Node& default_, LoadBudget& budget,
                      LoadedFiles& files, std::optional<struct stat>* openedAsNamed) {
  LoadBudget::Nesting nesting(budget, filename);
  if (!search_path) autoSetConfigDirEnv();
  LoadContext ctx(withYamlSuffix(filename), search_path, skip_keys_regex, budget, files);
  const std::string& name = ctx.filename;

  std::optional<ConfigFile> file = openConfigFile(name);
  if (!file) {
    ctx.CONFIG_DIR = search_path ? search_path : environmentValue("__CONFIG_DIR");
    if (!ctx.CONFIG_DIR) throwSystemError(name, ENOENT);
    // An entry that is a regular file, not a folder, holds nothing: skipped.
    for (const std::string& folder : splitFolderList(*ctx.CONFIG_DIR))
      if ((file = openConfigFile(joinFolderAndName(folder, name)))) break;
    if (!file) {
      if (!default_.isNull()) return default_;
      throw utils_base::FileNotFoundError(name + " can not find in current dir or __CONFIG_DIR=" + *ctx.CONFIG_DIR);
    }
  }
  const std::string openedPath = file->path;
  if (openedAsNamed && !ctx.CONFIG_DIR) *openedAsNamed = file->info;
  std::string text = readConfigText(*file);
  budget.countFile(file->info, text.size(), openedPath);
  file.reset();
  Node root = readYAML(text, openedPath);  // libyaml reads `text` in place
  text = std::string();
  if (root.isNull()) return default_;
  try {
    ctx.walk(root, false);
    ctx.stack_current_node.clear();
    ctx.walk(root, true);
  } catch (...) {
    // The dropped tree may contain itself through a merge; free it for sure.
    clearReachable(root);
    rethrowNamingFile(openedPath);
  }
  return root;
}

Node loadYAML(const std::string& filename, const std::optional<std::string>& search_path,
              const std::vector<std::string>& skip_keys_regex, const Node& default_) {
  LoadBudget budget;
  LoadedFiles files;
  return loadYAMLInBudget(filename, search_path, skip_keys_regex, default_, budget, files);
}

void saveYAML(const Node& content, const std::string& yamlfile) {
  // The text first: a tree that could not be read back touches nothing.
  std::string text = writeYAML(content);
  if (text.size() > kMaxFileBytes)
    throw utils_base::RuntimeError("can not write " + yamlfile + ": the text would be longer than " +
                                   std::to_string(kMaxFileBytes) + " bytes, more than a load reads");
  std::filesystem::create_directories(realFolderPath(utils_base::dirname(yamlfile)));
  replaceFileContent(yamlfile, text);
}

}  // namespace utils_config
