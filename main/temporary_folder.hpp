#pragma once
// A new folder in the system's folder for temporary files that only this
// user may enter, removed with everything in it when the object goes.
#include <string>

namespace kiv_daemon {

class TemporaryFolder {
 public:
  // Throws std::system_error when the folder cannot be made.
  explicit TemporaryFolder(const std::string& prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kiv_daemon
