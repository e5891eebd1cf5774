#pragma once
// "run_once/.kiv_daemon.running": bash runs a script through a hard link made
// here, so it reads the very file that was looked at, even when a newer
// script (or a FIFO) is moved onto the script's name between that look and
// bash's own open. The script's own name stays in "run_once" until its run
// has ended. The folder is hidden (no pass takes it for a script) and removed
// when it is empty; one daemon at a time uses it (the monitor folder's lock).
#include <optional>
#include <string>
#include <utility>

namespace kiv_daemon {

// The link one script runs through; removed when this object goes, also when
// the run is cut short by an error or the daemon's end.
class ScriptLink {
 public:
  ScriptLink(std::string folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  ScriptLink(ScriptLink&& other) noexcept : folder_(std::move(other.folder_)), path_(std::exchange(other.path_, {})) {}
  ScriptLink& operator=(ScriptLink&&) = delete;
  ScriptLink(const ScriptLink&) = delete;
  ~ScriptLink();

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

class RunningFolder {
 public:
  explicit RunningFolder(const std::string& runOnceDir);

  // Removes what a run cut short by a crash left here. The scripts themselves
  // are still in "run_once" and run again.
  void clear();

  // A hard link here to the script `name` of "run_once"; none when none can
  // be made (a file system without hard links, a file the daemon's user may
  // not link, a file in the way of the folder): the script then runs by its
  // own name.
  std::optional<ScriptLink> link(const std::string& name);

 private:
  std::string folder_;
  std::string runOnceDir_;
};

}  // namespace kiv_daemon
