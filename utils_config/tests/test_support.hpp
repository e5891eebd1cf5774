#pragma once
// Helpers for the utils_config tests: a temporary working directory, scoped
// environment variables, small files, and a capture of the process logger.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils_base/logger.hpp"
#include "utils_config/config_tree.hpp"

namespace config_test {

// A fresh folder that is the working directory for the scope.
class TempWorkDir {
 public:
  TempWorkDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "utils_config_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
    std::filesystem::current_path(path_);
  }
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;
  std::string path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes `text` to `path`, creating its folders.
inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects the messages the process logger writes (debug included) while alive.
class LogCapture {
 public:
  LogCapture() {
    auto& logger = utils_base::logger.get();
    savedHandlers_ = logger.handlers;
    savedLevel_ = logger.level;
    logger.handlers = {std::make_shared<utils_base::StreamHandler>(stream_)};
    logger.setLevel(utils_base::DEBUG);
  }
  ~LogCapture() {
    auto& logger = utils_base::logger.get();
    logger.handlers = savedHandlers_;
    logger.setLevel(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }

 private:
  std::ostringstream stream_;
  std::vector<std::shared_ptr<utils_base::Handler>> savedHandlers_;
  int savedLevel_ = 0;
};

// The keys of a mapping in order.
inline std::vector<std::string> keysOf(const utils_config::Node& n) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.asMapping()) keys.push_back(utils_config::textForm(k));
  return keys;
}

}  // namespace config_test
