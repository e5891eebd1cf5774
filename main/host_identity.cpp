/*
 * Derives the host identity from the network interfaces. listLinkLayerInterfaces groups the
 * getifaddrs entries by name and renders each AF_PACKET address as text. firstQualifyingAddress
 * passes over virtual interfaces by name and picks the first non-empty address, and
 * computeHostIdentity hashes that text with SHA-256. The identity follows the chosen interface's
 * address and the system's listing order.
 */
#include "main/host_identity.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "utils_base/digest.hpp"
#include "utils_base/errors.hpp"

namespace kiv_daemon {

bool isSkippedInterfaceName(std::string_view name) {
  if (name.starts_with("lo") || name.starts_with("br-") || name.starts_with("veth")) return true;
  constexpr std::string_view docker = "docker";
  // "docker0" is skipped, but a bare "docker" or "dockerhub" is kept, because a digit must follow
  // the prefix.
  return name.starts_with(docker) && name.size() > docker.size() &&
         std::isdigit(static_cast<unsigned char>(name[docker.size()])) != 0;
}

std::string linkAddressText(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    // High nibble first, then low, so byte 0x0a becomes "0a" and every byte takes exactly two
    // digits.
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0f];
  }
  return text;
}

namespace {
struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};
}  // namespace

std::vector<LinkLayerInterface> listLinkLayerInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) utils_base::throwSystemError("getifaddrs");
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<LinkLayerInterface> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const std::string_view name = entry->ifa_name;
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const LinkLayerInterface& known) { return known.name == name; });
    // Every named interface gets an entry, even one without a link-layer address, so the list
    // keeps the order of first appearance.
    if (found == interfaces.end()) found = interfaces.insert(interfaces.end(), LinkLayerInterface{std::string(name), {}});
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Clamped to the size of the sll_addr buffer so that a larger sll_halen cannot read past it; a
    // zero length gives "".
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    found->addresses.push_back(linkAddressText(link->sll_addr, length));
  }
  return interfaces;
}

std::optional<std::string> firstQualifyingAddress(const std::vector<LinkLayerInterface>& interfaces) {
  for (const auto& interface : interfaces) {
    if (isSkippedInterfaceName(interface.name)) continue;
    for (const auto& address : interface.addresses) {
      // Empty texts come from zero-length addresses and are passed over for the next entry or
      // interface.
      if (!address.empty()) return address;
    }
  }
  return std::nullopt;
}

std::optional<std::string> computeHostIdentity() {
  const auto address = firstQualifyingAddress(listLinkLayerInterfaces());
  if (!address) return std::nullopt;
  return utils_base::sha256Hex(*address);
}

}  // namespace kiv_daemon
