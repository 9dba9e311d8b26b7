/*
 * Checks the address functions against tables of literal texts, giving each text to two or three
 * of them at once so that a row shows where they part over the same input. The functions keep no
 * state, so rows and tests do not depend on order. A mismatch prints its text and the loop goes on
 * to the next row.
 */
#include "tarvel/p2p/peer_address.h"

#include <gtest/gtest.h>

namespace tarvel::p2p {
namespace {

TEST(PeerAddress, RangeAndGroupKeys) {
  struct Row {
    std::string_view address;
    std::string_view ip24, group;
  };
  const Row rows[] = {
      {"203.0.113.7:28444", "203.0.113", "v4:203.0.0.0/16"},
      {"192.0.2.44:28444", "192.0.2", "v4:192.0.0.0/16"},
      {"::ffff:192.0.2.1", "192.0.2", "v4:192.0.0.0/16"},
      {"[::ffff:192.0.2.1]:1", "192.0.2", "v4:192.0.0.0/16"},
      {"[2001:db8:1::5]:28444", "", "v6:2001:db8::/32"},
      {"[2001:db8::5]:1", "", "v6:2001:db8::/32"},
      {"[::1]:1", "", "v6:0:0::/32"},
      {"Seed.Example.ORG:28444", "", "seed.example.org"},
      {" 10.1.2.3:9 ", "", "v4:10.1.0.0/16"},  // ip24_of does not trim
      {"10.1.2.3", "10.1.2", "v4:10.1.0.0/16"},
      {":28444", "", ""},
      {"", "", ""},
      {"relay:0123456789ab", "", "relay"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ip24_of(row.address), row.ip24) << row.address;
    EXPECT_EQ(net_group_key(row.address), row.group) << row.address;
  }
}

TEST(PeerAddress, Hosts) {
  struct Row {
    std::string_view text;
    std::string_view seed_host, host, normalized;
  };
  // Only host_of_addr both splits and strips the zone: seed_host_of keeps %eth0, and
  // normalize_host_only leaves "]:28444" in place because the bracket is not the last character.
  const Row rows[] = {
      {"203.0.113.7:9999", "203.0.113.7", "203.0.113.7", "203.0.113.7:9999"},
      {" [2001:db8::1]:28444 ", "2001:db8::1", "2001:db8::1", "2001:db8::1]:28444"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "fe80::1", "fe80::1"},
      {"seed.example", "seed.example", "seed.example", "seed.example"},
      {":28444", ":28444", ":28444", ":28444"},
      {"[::1]", "[::1]", "::1", "::1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(seed_host_of(row.text), row.seed_host) << row.text;
    EXPECT_EQ(host_of_addr(row.text), row.host) << row.text;
    EXPECT_EQ(normalize_host_only(row.text), row.normalized) << row.text;
  }
}

// Learned addresses must be dialable; one the operator names need only be an IP and a port.
TEST(PeerAddress, DialableAndIpPort) {
  struct Row {
    std::string_view address;
    bool dialable;
    bool ip_port;
  };
  const Row rows[] = {
      {"10.1.2.3:28444", true, true},      {"[2001:db8::1]:28444", true, true}, {"192.168.0.1:x", true, false},
      {"172.16.0.1:1", true, true},        {"[fc00::1]:1", true, true},         {"8.8.8.8:53", true, true},
      {"seed.example:28444", false, false}, {"127.0.0.1:28444", false, true},   {"[::1]:28444", false, true},
      {"0.0.0.0:1", false, true},          {"[::]:1", false, true},             {"224.0.0.1:1", false, true},
      {"[ff02::1]:1", false, true},        {"169.254.0.1:1", false, true},      {"[fe80::1]:1", false, true},
      {"255.255.255.255:1", false, true},  {"10.1.2.3", false, false},          {"[fe80::1%eth0]:1", false, false},
      {" 10.1.2.3:1", false, false},       {"127.0.0.1:65536", false, false},   {"127.0.0.1:", false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_dialable_ip_port(row.address), row.dialable) << row.address;
    EXPECT_EQ(is_ip_port(row.address), row.ip_port) << row.address;
  }
}

}  // namespace
}  // namespace tarvel::p2p
