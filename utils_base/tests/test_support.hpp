#pragma once
// Helpers shared by the utils_base tests: a temporary folder, a capture sink
// on the process-wide logger, and running a program with its output read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "utils_base/logger.hpp"

namespace test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "utils_base_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the lines the process-wide logger writes, at every level, without
// colours; removed again when it goes out of scope.
class LogCapture {
 public:
  LogCapture() : noColour_("ANSI_COLORS_DISABLED", "1"), handler_(std::make_shared<utils_base::StreamHandler>(stream_)) {
    handler_->level = utils_base::NOTSET;
    handler_->formatter = std::make_unique<utils_base::_MyFormatter>("%m%d %H:%M:%S", "");
    utils_base::logger.get().handlers.push_back(handler_);
  }
  ~LogCapture() {
    auto& handlers = utils_base::logger.get().handlers;
    std::erase(handlers, handler_);
  }
  std::string text() const { return stream_.str(); }

 private:
  ScopedEnv noColour_;
  std::ostringstream stream_;
  std::shared_ptr<utils_base::StreamHandler> handler_;
};

struct ProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell with stdout and stderr read back.
ProgramOutput runProgram(const std::string& command, const std::string& workdir);

}  // namespace test_support
