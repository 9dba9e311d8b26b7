// The loopback checks, as tables.
#include "common/loopback.h"

#include <gtest/gtest.h>

namespace common::net {
namespace {

TEST(IsLoopbackIp, LiteralLoopbackAddressesOnly) {
  for (std::string_view host : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_ip(host)) << host;
  }
  for (std::string_view host : {"localhost", "", "10.0.0.1", "128.0.0.1", "::", "::2", "::ffff:10.0.0.1", "1.2.3"}) {
    EXPECT_FALSE(is_loopback_ip(host)) << host;
  }
}

TEST(IsLoopbackAddr, LoopbackHostWithAPort) {
  // The name is compared exactly, so upper case fails. The port is required, and an IPv6 host
  // needs brackets to be told apart from it.
  const struct {
    std::string_view addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:28555", true}, {"127.0.0.2:1", true},     {"[::1]:28555", true},   {"localhost:28555", true},
      {"LOCALHOST:28555", false}, {"0.0.0.0:28555", false}, {":28555", false},       {"10.1.2.3:28555", false},
      {"localhost", false},       {"::1", false},           {"[::2]:28555", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_addr(c.addr), c.loopback) << c.addr;
}

TEST(HostHeaderIsLoopback, WithOrWithoutAPort) {
  for (std::string_view host : {"127.0.0.1:28555", "127.0.0.1", "[::1]:80", "[::1]", "localhost", "localhost:8080"}) {
    EXPECT_TRUE(host_header_is_loopback(host)) << host;
  }
  // With ":0" appended, an empty value still has an empty host, and a bare ::1 still lacks the
  // brackets that "[::1]" has. A name that merely begins with localhost does not match.
  for (std::string_view host : {"", "example.com", "10.0.0.1:80", "::1", "localhost.example:80", "[::2]"}) {
    EXPECT_FALSE(host_header_is_loopback(host)) << host;
  }
}

}  // namespace
}  // namespace common::net
