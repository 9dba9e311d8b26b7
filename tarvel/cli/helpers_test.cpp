#include "tarvel/cli/helpers.h"

#include <gtest/gtest.h>

namespace tarvel::cli {
namespace {

TEST(BumpPort, MovesOnlyAPositiveDecimalPort) {
  struct Case {
    std::string address;
    std::int64_t step;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:28444", 1, "127.0.0.1:28445"},
           {"[::1]:28444", 1, "[::1]:28445"},
           {":28444", 2, ":28446"},
           {"127.0.0.1:1", -1, "127.0.0.1:0"},  // not bounded below
           {"127.0.0.1:65535", 1, "127.0.0.1:65536"},  // nor above
           {"127.0.0.1", 1, "127.0.0.1"},        // no port
           {"127.0.0.1:", 1, "127.0.0.1:"},      // empty port
           {"127.0.0.1:0", 1, "127.0.0.1:0"},    // not above 0
           {"127.0.0.1:-5", 1, "127.0.0.1:-5"},
           {"127.0.0.1:http", 1, "127.0.0.1:http"},
           {"::1:28444", 1, "::1:28444"},  // too many colons: does not split
       }) {
    EXPECT_EQ(bump_port(c.address, c.step), c.want) << c.address;
  }
}

TEST(IsBindError, MatchesTheTakenAddressTextsInAnyCase) {
  EXPECT_TRUE(is_bind_error(common::Error("listen tcp 127.0.0.1:28444: bind: address already in use")));
  EXPECT_TRUE(is_bind_error(common::Error("bind: Address Already In Use")));
  EXPECT_TRUE(is_bind_error(common::Error("Only one usage of each socket address is normally permitted")));
  EXPECT_FALSE(is_bind_error(common::Error("connection refused")));
}

}  // namespace
}  // namespace tarvel::cli
