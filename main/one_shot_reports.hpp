#pragma once
// What the passes over "run_once" remember of each other: a problem that lasts
// (a refused folder, an entry that is not a script) is logged when it begins,
// and the folder's return to use once, instead of a line every second.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "main/script_file.hpp"

namespace kiv_daemon {

class OneShotReports {
 public:
  // The folders are refused for `refusal`: an error line, unless this very
  // refusal is the one logged last.
  void folderRefused(const std::string& refusal);
  // The folders passed their checks: after a refusal, one line that scripts
  // from `runOnceDir` run again.
  void folderUsable(const std::string& runOnceDir);

  // The entry `name` at `path` (identity `entry`) is not run, for `why`: an
  // error line the first time this entry is skipped.
  void scriptSkipped(const std::string& name, const std::string& path, const FileIdentity& entry,
                     const std::string& why);
  // The script `name` at `path` waits because processes of an earlier run of
  // it are still alive: a warning the first time.
  void scriptWaits(const std::string& name, const std::string& path);
  // Scripts run without the lock that keeps a second run from starting beside
  // a live earlier one, for `why`: a warning, unless it is the one given last.
  void runsUnguarded(const std::string& why);
  // Forgets the skipped and waiting entries that a listing no longer holds,
  // so that one dropped again under that name is reported again.
  void keepOnly(const std::vector<std::string>& names);

 private:
  std::optional<std::string> refusal_;
  std::map<std::string, FileIdentity> skipped_;
  std::set<std::string> waiting_;
  std::optional<std::string> unguarded_;
};

}  // namespace kiv_daemon
