// The request path to file mapping of the static routes, against a real folder
// that holds a symbolic link leading out: whatever the path, a file served must
// lie inside the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "utils_web/static_files.hpp"

namespace {

// Built once: root holds a.css and sub/index.html, "out" is a directory link to a sibling folder
// outside root, and in.css links to a.css inside root.
struct Tree {
  Tree() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/utils_web_fuzz_XXXXXX";
    base = mkdtemp(pattern);
    root = base + "/root";
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(base + "/outside");
    std::ofstream(root + "/a.css") << "a";
    std::ofstream(root + "/sub/index.html") << "i";
    std::ofstream(base + "/outside/secret") << "s";
    std::filesystem::create_directory_symlink(base + "/outside", root + "/out");
    std::filesystem::create_symlink(root + "/a.css", root + "/in.css");
    // The check below compares served files against this link-resolved form of root.
    real_root = std::filesystem::canonical(root).string();
  }
  ~Tree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(base, ec);
  }
  std::string base, root, real_root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the folder is made on the first input, reused for every later one and removed at
  // exit.
  static Tree tree;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  utils_web::StaticOutcome outcome = utils_web::StaticOutcome::NotFound;
  if (auto relative = utils_web::relativeStaticPath(raw, outcome)) {
    // A NUL or a leading "/" would leave root once the path is joined to it.
    if (relative->find('\0') != std::string::npos || (!relative->empty() && relative->front() == '/')) __builtin_trap();
    // Each form of a ".." component traps: whole, leading, inner or trailing.
    if (*relative == ".." || relative->starts_with("../") || relative->find("/../") != std::string::npos ||
        relative->ends_with("/..")) {
      __builtin_trap();
    }
  }
  // Each input runs twice: once with no default file and once with index.html for folder requests.
  for (const auto& default_file : {std::optional<std::string>(), std::optional<std::string>("index.html")}) {
    utils_web::StaticLookup lookup = utils_web::findStaticFile(tree.root, raw, default_file);
    // The "/" suffix keeps a sibling such as "root2" from passing the prefix test.
    if (lookup.outcome == utils_web::StaticOutcome::File && !lookup.file.starts_with(tree.real_root + "/")) {
      __builtin_trap();
    }
    // The single-open lookup must agree, and open that very file.
    utils_web::StaticFile opened = utils_web::openStaticFile(tree.root, raw, default_file);
    if (opened.outcome != lookup.outcome) __builtin_trap();
    if (opened.outcome == utils_web::StaticOutcome::File) {
      // Equal inode and device show that the opened descriptor is the very file the lookup named,
      // even when it was reached through in.css.
      struct stat found {};
      if (::stat(lookup.file.c_str(), &found) != 0 || found.st_ino != opened.info.st_ino ||
          found.st_dev != opened.info.st_dev) {
        __builtin_trap();
      }
    }
  }
  utils_web::contentTypeFor(raw);
  return 0;
}
