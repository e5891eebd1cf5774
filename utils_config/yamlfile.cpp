#include "utils_config/yamlfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "utils_base/errors.hpp"
#include "utils_base/file_descriptor.hpp"
#include "utils_base/text_utils.hpp"
#include "utils_config/load_context.hpp"
#include "utils_config/yaml_reader.hpp"
#include "utils_config/yaml_writer.hpp"

namespace utils_config {

using utils_base::FileDescriptor;
using utils_base::throwSystemError;

namespace {

// The file opened for reading; none when it does not exist. Any other
// failure, a folder of that name included, is the operating system's error.
std::optional<FileDescriptor> openExisting(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwSystemError(path);
  }
  FileDescriptor file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throwSystemError(path);
  if (S_ISDIR(st.st_mode)) throwSystemError(path, EISDIR);
  return file;
}

// The whole file as text, with "\r\n" and lone "\r" read as "\n".
std::string readText(const FileDescriptor& file, const std::string& path) {
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(path);
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return utils_base::normalizeLineEnds(raw);
}

void writeAll(const std::string& path, const std::string& text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) throwSystemError(path);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(path);
    }
    done += static_cast<std::size_t>(n);
  }
  file.close(path);
}

}  // namespace

Node loadYAMLInBudget(const std::string& filename, const std::optional<std::string>& search_path,
                      const std::vector<std::string>& skip_keys_regex, const Node& default_, LoadBudget& budget) {
  LoadBudget::Nesting nesting(budget, filename);
  if (!search_path) autoSetConfigDirEnv();
  LoadContext ctx(withYamlSuffix(filename), search_path, skip_keys_regex, budget);
  const std::string& name = ctx.filename;

  std::string openedPath = name;
  std::optional<FileDescriptor> file = openExisting(name);
  if (!file) {
    ctx.CONFIG_DIR = search_path ? search_path : environmentValue("__CONFIG_DIR");
    if (!ctx.CONFIG_DIR) throwSystemError(name, ENOENT);
    for (const std::string& folder : splitFolderList(*ctx.CONFIG_DIR)) {
      openedPath = joinFolderAndName(folder, name);
      if ((file = openExisting(openedPath))) break;
    }
    if (!file) {
      if (!default_.isNull()) return default_;
      throw utils_base::FileNotFoundError(name + " can not find in current dir or __CONFIG_DIR=" + *ctx.CONFIG_DIR);
    }
  }
  std::string text = readText(*file, openedPath);
  file.reset();
  Node root = readYAML(text, openedPath);  // libyaml reads `text` in place
  if (root.isNull()) return default_;
  try {
    ctx.walk(root, false);
    ctx.stack_current_node.clear();
    ctx.walk(root, true);
  } catch (...) {
    // The dropped tree may contain itself through a merge; free it for sure.
    clearReachable(root);
    throw;
  }
  return root;
}

Node loadYAML(const std::string& filename, const std::optional<std::string>& search_path,
              const std::vector<std::string>& skip_keys_regex, const Node& default_) {
  LoadBudget budget;
  return loadYAMLInBudget(filename, search_path, skip_keys_regex, default_, budget);
}

void saveYAML(const Node& content, const std::string& yamlfile) {
  std::filesystem::create_directories(realFolderPath(utils_base::dirname(yamlfile)));
  std::string text = writeYAML(content);
  writeAll(yamlfile, text);
}

}  // namespace utils_config
