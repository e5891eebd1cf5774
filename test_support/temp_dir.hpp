#pragma once
// A fresh private folder for one test, and a scoped change of the working
// directory.
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A folder made afresh under the system's temporary directory (mode 0700, a
// name no other process can take first) and removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's real path (no symbolic link on the way), as the code under
  // test reports it.
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the folder, as text for messages and C calls.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the process's working directory until destroyed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A fresh folder that is also the working directory while it lives.
class TempWorkDir : public TempDir {
 public:
  TempWorkDir() : cwd_(path()) {}

 private:
  WorkingDirectory cwd_;
};

}  // namespace test_support
