#include "main/service_list.hpp"

#include <dirent.h>

#include <filesystem>
#include <memory>

namespace kiv_daemon {

std::vector<ServiceEntry> getKIVSVCLists(const std::string& HOST_KIV_DIR) {
  std::vector<ServiceEntry> services;
  // readdir keeps the folder's own order, which the page shows as it is.
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(HOST_KIV_DIR.c_str()), ::closedir);
  if (!folder) return services;
  while (const dirent* entry = ::readdir(folder.get())) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string dir = HOST_KIV_DIR + "/" + name;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    services.push_back({name, dir});
  }
  return services;
}

}  // namespace kiv_daemon
