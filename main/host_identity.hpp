#pragma once
// The host identity: SHA-256 of the link-layer address text of the first
// network interface that qualifies.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_daemon {

// One interface and the address texts of its link-layer entries, in the
// order the system lists them ("" for an entry without an address).
struct LinkLayerInterface {
  std::string name;
  std::vector<std::string> addresses;
};

// Loopback, bridge, veth and docker<N> devices are skipped by name: their
// addresses are not stable properties of the host. The test is on the start of
// the name only and case-sensitive.
bool isSkippedInterfaceName(std::string_view name);

// Each byte as two lower-case hex digits, joined by ":"; "" for no bytes.
std::string linkAddressText(const unsigned char* bytes, std::size_t length);

// Every interface name the system knows, in the order getifaddrs yields them
// (first appearance), each with its link-layer entries (possibly none).
// std::system_error when the list cannot be read.
std::vector<LinkLayerInterface> listLinkLayerInterfaces();

// The address text of the first interface that is not skipped by name and
// has a non-empty link-layer address (its first such entry).
std::optional<std::string> firstQualifyingAddress(const std::vector<LinkLayerInterface>& interfaces);

// The identity of this host, nullopt when no interface qualifies.
std::optional<std::string> computeHostIdentity();

}  // namespace kiv_daemon
