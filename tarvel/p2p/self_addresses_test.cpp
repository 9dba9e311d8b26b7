/*
 * Checks which addresses a node takes for its own. Two helpers supply raw hosts:
 * collect_self_hosts merges fixed hosts, the listen host and whatever an InterfaceLister returns,
 * and list_interface_addresses reads the real machine. SelfAddresses is then filled through
 * add_hosts and remember and queried with is_self, whose answer for loopback hosts also depends on
 * set_listen_port.
 */
#include "tarvel/p2p/self_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvel::p2p {
namespace {

using Hosts = std::vector<std::string>;

InterfaceLister listing(std::vector<common::net::IpAddress> addresses) {
  return [addresses] { return common::Result<std::vector<common::net::IpAddress>>(addresses); };
}

TEST(SelfAddresses, CollectsFixedHostsTheListenHostAndInterfaces) {
  const auto lan = *common::net::IpAddress::parse("192.168.1.20");
  const auto link_local = *common::net::IpAddress::parse("fe80::1:2");
  // The result is ordered: four fixed hosts, then the listen host without its zone (fe80::9%eth0
  // becomes fe80::9), then the interfaces as listed.
  EXPECT_EQ(collect_self_hosts("[fe80::9%eth0]:28444", listing({lan, link_local})),
            (Hosts{"127.0.0.1", "::1", "0.0.0.0", "::", "fe80::9", "192.168.1.20", "fe80::1:2"}));
  EXPECT_EQ(collect_self_hosts(":28444", listing({})), (Hosts{"127.0.0.1", "::1", "0.0.0.0", "::"}));
  // A lister that fails costs only the interface addresses; the fixed hosts and the listen host
  // still come back.
  const InterfaceLister unreadable = [] {
    return common::Result<std::vector<common::net::IpAddress>>(std::unexpected(common::Error("no")));
  };
  EXPECT_EQ(collect_self_hosts("node.example:1", unreadable),
            (Hosts{"127.0.0.1", "::1", "0.0.0.0", "::", "node.example"}));
}

TEST(SelfAddresses, InterfaceListOfThisMachineHasLoopback) {
  auto listed = list_interface_addresses();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_NE(std::ranges::find(*listed, common::net::IpAddress::v4(127, 0, 0, 1)), listed->end());
}

TEST(SelfAddresses, LoopbackIsSelfOnlyOnTheListeningPort) {
  SelfAddresses self;
  self.add_hosts(collect_self_hosts("127.0.0.1:28444", listing({})));
  EXPECT_FALSE(self.is_self("127.0.0.1:28444")) << "no listening port known yet";
  self.set_listen_port(28444);
  struct Row {
    std::string_view address;
    bool self;
  };
  const Row rows[] = {
      {"127.0.0.1:28444", true},   {"127.0.0.1:28445", false}, {"127.9.9.9:28444", true},
      {"[::1]:28444", true},       {"[::]:28444", true},       {"0.0.0.0:9", false},
      {"127.0.0.1", true},         {"[::1]", true},            {" 127.0.0.1:28444 ", true},
      {"[::ffff:127.0.0.1]:28444", true}, {"10.0.0.1:28444", false}, {"", false},
      {"localhost:28444", false},  {"127.0.0.1:x", false},
  };
  for (const Row& row : rows) EXPECT_EQ(self.is_self(row.address), row.self) << row.address;
  self.set_listen_port(std::nullopt);
  EXPECT_FALSE(self.is_self("127.0.0.1:28444"));
  EXPECT_TRUE(self.is_self("127.0.0.1"));
}

TEST(SelfAddresses, OtherHostsByCanonicalTextOnAnyPort) {
  SelfAddresses self;
  self.add_hosts({"192.168.1.20", "2001:db8::7", "localhost"});
  // The port is dropped when an address is remembered, and the IPv6 text is normalised: this
  // entry, stored from port 28444, matches [2001:db8::8]:5 below.
  self.remember("[2001:DB8:0:0:0:0:0:8]:28444");
  self.remember("203.0.113.9:1");
  self.remember("Node.Example:28444");
  EXPECT_TRUE(self.is_self("192.168.1.20:1"));
  EXPECT_TRUE(self.is_self("[::ffff:192.168.1.20]:2"));
  EXPECT_TRUE(self.is_self("[2001:0db8::7]:28444"));
  EXPECT_TRUE(self.is_self("[2001:db8::8]:5"));
  EXPECT_TRUE(self.is_self("203.0.113.9:28444"));
  EXPECT_TRUE(self.is_self("localhost:28444"));
  EXPECT_TRUE(self.is_self("Node.Example:9"));
  EXPECT_FALSE(self.is_self("node.example:9")) << "names match byte for byte";
  EXPECT_FALSE(self.is_self("192.168.1.21:1"));
}

}  // namespace
}  // namespace tarvel::p2p
