/*
 * Keeps the run_once passes from logging the same problem every second. Each method logs only when
 * its condition is new, remembering the last refusal, the last reason for unguarded runs, the
 * identity of each skipped entry and the names that wait. keepOnly, given the latest listing,
 * drops skipped and waiting names that are no longer listed, so a name that comes back is reported
 * afresh.
 */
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
  // With no refusal remembered there is nothing to announce; the reset lets the next refusal log
  // again, even one equal to the last.
  if (!refusal_) return;
  logger.info("running scripts from " + runOnceDir + " again");
  refusal_.reset();
}

void OneShotReports::scriptSkipped(const std::string& name, const std::string& path, const FileIdentity& entry,
                                   const std::string& why) {
  const auto [known, added] = skipped_.try_emplace(name, entry);
  // An entry skipped before logs again only when its identity changed, as when another file was
  // moved onto that name.
  if (!added && known->second == entry) return;
  known->second = entry;
  logger.error("skipping " + utils_base::escapeControlChars(path) + ": " + why + "; it stays where it is");
}

void OneShotReports::scriptWaits(const std::string& name, const std::string& path) {
  // insert answers false for a name already waiting, so each name warns once until keepOnly drops
  // it.
  if (!waiting_.insert(name).second) return;
  logger.warning("not running " + utils_base::escapeControlChars(path) +
                 " yet: processes of an earlier run of it are still alive; it runs once they have ended");
}

void OneShotReports::runsUnguarded(const std::string& why) {
  if (unguarded_ == why) return;
  logger.warning("running scripts without a lock against a second run of one beside the first: " +
                 utils_base::escapeControlChars(why));
  unguarded_ = why;
}

void OneShotReports::keepOnly(const std::vector<std::string>& names) {
  const auto listed = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  std::erase_if(skipped_, [&](const auto& skipped) { return !listed(skipped.first); });
  std::erase_if(waiting_, [&](const auto& waiting) { return !listed(waiting); });
}

}  // namespace kiv_daemon
