#pragma once
#include <string>
#include <vector>

namespace kiv_daemon {

struct ServiceEntry {
  std::string name;  // the service folder's name
  std::string dir;   // HOST_KIV_DIR + "/" + name
};

// One entry for each folder (or link to a folder) directly under the service
// folder `HOST_KIV_DIR` whose name does not begin with ".", in the folder's own order. A missing or
// unreadable service folder gives an empty list. Read afresh at every call.
std::vector<ServiceEntry> getKIVSVCLists(const std::string& HOST_KIV_DIR);

}  // namespace kiv_daemon
