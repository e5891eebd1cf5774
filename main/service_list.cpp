#include "main/service_list.hpp"

#include <filesystem>
#include <optional>

#include "utils_base/file_system.hpp"

namespace kiv_daemon {

std::vector<ServiceEntry> getKIVSVCLists(const std::string& HOST_KIV_DIR) {
  std::vector<ServiceEntry> services;
  // readdir keeps the folder's own order, which the page shows as it is.
  auto folder = utils_base::DirectoryReader::open(HOST_KIV_DIR);
  if (!folder) return services;
  while (std::optional<std::string> entry = folder.nextName()) {
    std::string name = std::move(*entry);
    if (name.empty() || name[0] == '.') continue;
    std::string dir = HOST_KIV_DIR + "/" + name;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    services.push_back({name, dir});
  }
  return services;
}

}  // namespace kiv_daemon
