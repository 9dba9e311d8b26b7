#include "tarvel/cli/helpers.h"

#include <gtest/gtest.h>

#include "common/net.h"

namespace tarvel::cli {
namespace {

TEST(BumpPort, MovesOnlyAPositiveDecimalPortAndKeepsItInRange) {
  struct Case {
    std::string address;
    std::int64_t step;
    std::string want;  // the moved address, or the error's text
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:28444", 1, "127.0.0.1:28445"},
           {"[::1]:28444", 1, "[::1]:28445"},
           {":28444", 2, ":28446"},
           {"127.0.0.1:2", -1, "127.0.0.1:1"},
           {"127.0.0.1:65534", 1, "127.0.0.1:65535"},
           {"127.0.0.1:1", -1, "port out of range: 1 moved by -1"},
           {"127.0.0.1:65535", 1, "port out of range: 65535 moved by 1"},
           {"127.0.0.1:28444", 40000, "port out of range: 28444 moved by 40000"},
           {"127.0.0.1:28444", INT64_MAX, "port out of range: 28444 moved by 9223372036854775807"},
           {"127.0.0.1", 1, "127.0.0.1"},        // no port
           {"127.0.0.1:", 1, "127.0.0.1:"},      // empty port
           {"127.0.0.1:0", 1, "127.0.0.1:0"},    // not above 0
           {"127.0.0.1:-5", 1, "127.0.0.1:-5"},
           {"127.0.0.1:http", 1, "127.0.0.1:http"},
           {"::1:28444", 1, "::1:28444"},  // too many colons: does not split
       }) {
    const auto moved = bump_port(c.address, c.step);
    EXPECT_EQ(moved ? *moved : moved.error().message(), c.want) << c.address;
  }
}

// Only the listener's refusal of a taken address is a bind error, however wrapped; its words alone
// and the listener's other refusals are not.
TEST(IsBindError, HoldsForATakenAddressOnly) {
  auto held = common::net::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  const auto taken = common::net::Listener::listen((*held)->address());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is_bind_error(taken.error()));
  EXPECT_TRUE(is_bind_error(common::Error::wrap("p2p", taken.error())));
  EXPECT_FALSE(is_bind_error(common::Error(taken.error().message())));
  const auto portless = common::net::Listener::listen("127.0.0.1");
  ASSERT_FALSE(portless);
  EXPECT_FALSE(is_bind_error(portless.error()));
  EXPECT_FALSE(is_bind_error(common::Error("connection refused")));
}

}  // namespace
}  // namespace tarvel::cli
