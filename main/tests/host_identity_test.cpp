/*
 * Tests the parts that pick a host's link-layer address: the interface-name filter, the text form
 * of a hardware address, and the choice of the first qualifying address. firstQualifyingAddress is
 * fed hand-built interface lists, so its order rules are checked without real hardware. A last
 * test lists this host's interfaces.
 */
#include "main/host_identity.hpp"

#include <gtest/gtest.h>

#include "utils_base/digest.hpp"

namespace kiv_daemon {
namespace {

TEST(HostIdentity, NameFilter) {
  // Matching is by case-sensitive prefix: "lo", "br-" and "veth" with anything after them, and
  // "docker" only when a digit follows.
  for (const char* skipped : {"lo", "lo0", "local0", "loopback", "br-1a2b3c", "br-", "veth", "veth9f1e", "docker0",
                              "docker12x"}) {
    EXPECT_TRUE(isSkippedInterfaceName(skipped)) << skipped;
  }
  // "docker" alone, "docker_gwbridge", "br0" and upper-case or embedded forms fall outside those
  // prefixes, and so does the empty name.
  for (const char* kept : {"br0", "virbr0", "eth0", "enp3s0", "wlan0", "docker", "docker_gwbridge", "Docker0", "LO",
                           "xlo", ""}) {
    EXPECT_FALSE(isSkippedInterfaceName(kept)) << kept;
  }
}

TEST(HostIdentity, AddressTextIsLowerCaseHexWithColons) {
  const unsigned char mac[] = {0x02, 0xAB, 0x0c, 0xFF, 0x00, 0x9e};
  // Each byte becomes two lower-case hex digits, and colons separate the bytes.
  EXPECT_EQ(linkAddressText(mac, sizeof mac), "02:ab:0c:ff:00:9e");
  // Only the first of the 20 bytes is set and the rest are zero; 20 bytes give 20 pairs and 19
  // colons, so 59 characters.
  const unsigned char infiniband[20] = {0x80};
  EXPECT_EQ(linkAddressText(infiniband, sizeof infiniband).size(), 20u * 3 - 1);
  // A length of zero gives an empty string, with no colon.
  EXPECT_EQ(linkAddressText(mac, 0), "");
}

TEST(HostIdentity, FirstQualifyingAddress) {
  struct Case {
    const char* name;
    std::vector<LinkLayerInterface> interfaces;
    std::optional<std::string> expected;
  };
  // Interfaces are taken in the given order, not sorted by name. Interfaces with no entries or
  // only empty strings are passed over, and within an interface the first non-empty entry wins. An
  // all-zero address still counts, and nullopt comes back when nothing qualifies.
  const std::vector<Case> cases = {
      {"skipped names before eth0",
       {{"lo", {"00:00:00:00:00:00"}}, {"docker0", {"02:42:00:00:00:01"}}, {"eth0", {"02:00:00:00:00:02"}}},
       "02:00:00:00:00:02"},
      {"system order, not name order", {{"wlan0", {"02:00:00:00:00:03"}}, {"eth0", {"02:00:00:00:00:02"}}},
       "02:00:00:00:00:03"},
      {"no link-layer entry, then an empty address",
       {{"tun0", {}}, {"ppp0", {""}}, {"eth1", {"02:00:00:00:00:04"}}},
       "02:00:00:00:00:04"},
      {"first non-empty entry of an interface", {{"eth0", {"", "02:00:00:00:00:05"}}}, "02:00:00:00:00:05"},
      {"all-zero address qualifies", {{"eth0", {"00:00:00:00:00:00"}}}, "00:00:00:00:00:00"},
      {"only loopback and bridges", {{"lo", {"00:00:00:00:00:00"}}, {"br-1a2b", {"02:00:00:00:00:06"}}}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstQualifyingAddress(c.interfaces), c.expected);
  }
}

TEST(HostIdentity, ThisHostsInterfacesAreListed) {
  const auto interfaces = listLinkLayerInterfaces();
  // This needs a loopback named "lo" on the test host, and it must report exactly one address of
  // six zero bytes.
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_EQ(lo->addresses, std::vector<std::string>{"00:00:00:00:00:00"});
}

}  // namespace
}  // namespace kiv_daemon
