/*
 * Checks address parsing, printing and classification, and the splitting, joining and reading of
 * host and port texts. The larger tests keep their cases in tables and loop over the rows, and the
 * input text in the failure output helps to find the row. A refused address is marked by an empty
 * canonical text, a successful split by an empty error.
 */
#include "common/net_addr.h"

#include <gtest/gtest.h>

#include <string>

namespace common::net {
namespace {

TEST(IpAddress, ParsesAndPrintsCanonicalText) {
  struct Row {
    std::string_view text;
    std::string_view canonical;  // "" when refused
  };
  const Row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1", "fe80::1"},
      {"0.0.0.0", "0.0.0.0"},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {" 1.2.3.4", ""},
      {"localhost", ""},
      {"", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
  };
  for (const Row& row : rows) {
    const auto ip = IpAddress::parse(row.text);
    // A refused text becomes "", which no parsed address prints as, so one comparison covers both
    // outcomes.
    EXPECT_EQ(ip ? ip->to_string() : "", row.canonical) << row.text;
  }
}

TEST(IpAddress, Classification) {
  struct Row {
    std::string_view text;
    bool v4, unspecified, loopback, multicast, link_local, global;
  };
  const Row rows[] = {
      {"10.0.0.1", true, false, false, false, false, true},
      {"0.0.0.0", true, true, false, false, false, false},
      {"127.5.5.5", true, false, true, false, false, false},
      {"224.0.0.1", true, false, false, true, false, false},
      {"239.255.255.255", true, false, false, true, false, false},
      {"169.254.1.1", true, false, false, false, true, false},
      {"255.255.255.255", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, true, false, false, false},
      {"::", false, true, false, false, false, false},
      {"::1", false, false, true, false, false, false},
      {"ff02::1", false, false, false, true, false, false},
      {"fe80::1", false, false, false, false, true, false},
      {"febf::1", false, false, false, false, true, false},
      {"fec0::1", false, false, false, false, false, true},
      {"fc00::1", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const Row& row : rows) {
    const auto ip = IpAddress::parse(row.text);
    // Asserted before the calls below, since an empty optional has no address to ask.
    ASSERT_TRUE(ip) << row.text;
    EXPECT_EQ(ip->is_v4(), row.v4) << row.text;
    EXPECT_EQ(ip->is_unspecified(), row.unspecified) << row.text;
    EXPECT_EQ(ip->is_loopback(), row.loopback) << row.text;
    EXPECT_EQ(ip->is_multicast(), row.multicast) << row.text;
    EXPECT_EQ(ip->is_link_local_unicast(), row.link_local) << row.text;
    EXPECT_EQ(ip->is_global_unicast(), row.global) << row.text;
  }
  // Four raw bytes and the mapped text must end in the same 16 stored bytes, as equality compares
  // nothing else.
  EXPECT_EQ(IpAddress::from_bytes(common::Bytes{192, 0, 2, 1}), IpAddress::parse("::ffff:192.0.2.1"));
  EXPECT_FALSE(IpAddress::from_bytes(common::Bytes(5, 0)));
}

TEST(HostPort, SplitsAtTheLastColon) {
  struct Row {
    std::string_view text;
    std::string_view host, port;  // or the error
    std::string_view error;
  };
  // Splitting checks neither half: fe80::1%eth0 is kept as a host and 0123456789ab as a port,
  // though IpAddress::parse and parse_port would refuse them.
  const Row rows[] = {
      {"1.2.3.4:28444", "1.2.3.4", "28444", ""},
      {"localhost:", "localhost", "", ""},
      {"[2001:db8::1]:80", "2001:db8::1", "80", ""},
      {":28444", "", "28444", ""},
      {"[::1]:", "::1", "", ""},
      {"host:", "host", "", ""},
      {"relay:0123456789ab", "relay", "0123456789ab", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"example", "", "", "address example: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]::1", "", "", "address [::1]::1: too many colons in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:1", "", "", "address [::1:1: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"ab]:1", "", "", "address ab]:1: unexpected ']' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
      {"[a]:1]", "", "", "address [a]:1]: unexpected ']' in address"},
  };
  for (const Row& row : rows) {
    const auto split = split_host_port(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(split) << row.text << ": " << split.error().message();
      EXPECT_EQ(split->host, row.host) << row.text;
      EXPECT_EQ(split->port, row.port) << row.text;
      // Joining and splitting again must give back the host, which for ::1 works only because
      // join_host_port puts the brackets back.
      EXPECT_EQ(split_host_port(join_host_port(split->host, split->port))->host, row.host) << row.text;
    } else {
      ASSERT_FALSE(split) << row.text;
      EXPECT_EQ(split.error().message(), row.error);
    }
  }
  EXPECT_EQ(join_host_port("2001:db8::1", 28444), "[2001:db8::1]:28444");
  // The literal 0 picks the uint16_t overload: a standard integer conversion ranks above the
  // user-defined one to string_view.
  EXPECT_EQ(join_host_port("10.0.0.1", 0), "10.0.0.1:0");
}

TEST(HostPort, Ports) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("028444"), std::nullopt);  // six characters
  // Five characters are still accepted, and the leading zeros add nothing to the value.
  EXPECT_EQ(parse_port("00080"), 80);
  for (std::string_view bad : {"", "65536", "-1", "+1", "1a", " 1"}) EXPECT_EQ(parse_port(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace common::net
