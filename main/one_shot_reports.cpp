#include "main/one_shot_reports.hpp"

#include <algorithm>

#include "utils_base/logger.hpp"
#include "utils_base/text_utils.hpp"

namespace kiv_daemon {

using utils_base::logger;

void OneShotReports::folderRefused(const std::string& refusal) {
  if (refusal_ == refusal) return;
  logger.error(refusal);
  refusal_ = refusal;
}

void OneShotReports::folderUsable(const std::string& runOnceDir) {
  if (!refusal_) return;
  logger.info("running scripts from " + runOnceDir + " again");
  refusal_.reset();
}

void OneShotReports::scriptSkipped(const std::string& name, const std::string& path, const FileIdentity& entry,
                                   const std::string& why) {
  const auto [known, added] = skipped_.try_emplace(name, entry);
  if (!added && known->second == entry) return;
  known->second = entry;
  logger.error("skipping " + utils_base::escapeControlChars(path) + ": " + why + "; it stays where it is");
}

void OneShotReports::keepOnly(const std::vector<std::string>& names) {
  std::erase_if(skipped_, [&](const auto& skipped) {
    return std::find(names.begin(), names.end(), skipped.first) == names.end();
  });
}

}  // namespace kiv_daemon
