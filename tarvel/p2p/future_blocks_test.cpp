#include "tarvel/p2p/future_blocks.h"

#include <gtest/gtest.h>

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;
using Hashes = std::vector<hash::Hash>;

hash::Hash block(std::uint8_t n) { return hash::Hash{n}; }

// A block is due once its time is at or before the latest acceptable time, then at most once a
// minute until it arrives; the 65th remembered displaces the first.
TEST(FutureBlocks, DueWhenTheirTimeComesAtMostOnceAMinute) {
  common::FakeClock clock;
  const auto t0 = clock.steady_now();
  FutureBlocks future;
  future.remember(block(1), 1000);
  future.remember(block(2), 2000);
  future.remember(block(1), 1000);  // once only
  EXPECT_EQ(future.due(999, t0), Hashes{});
  EXPECT_EQ(future.due(1000, t0), Hashes{block(1)});
  EXPECT_EQ(future.due(2000, t0 + seconds(59)), Hashes{block(2)});
  EXPECT_EQ(future.due(2000, t0 + seconds(60)), Hashes{block(1)});
  future.forget(block(1));
  EXPECT_EQ(future.due(2000, t0 + seconds(200)), Hashes{block(2)});

  FutureBlocks full;
  for (int n = 0; n <= int(kMaxFutureBlocks); ++n) full.remember(block(std::uint8_t(n)), 100);
  const Hashes due = full.due(100, t0);
  ASSERT_EQ(due.size(), kMaxFutureBlocks);
  EXPECT_EQ(due.front(), block(1));
  EXPECT_EQ(due.back(), block(std::uint8_t(kMaxFutureBlocks)));
}

}  // namespace
}  // namespace tarvel::p2p
