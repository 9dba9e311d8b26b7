#include "tarvel/companion/guess_limit.h"

#include <gtest/gtest.h>

namespace tarvel::companion {
namespace {

using namespace std::chrono_literals;

// Five wrong proofs are free; from then on each wrong proof closes the vault for a pause that
// doubles from 1 s and stays at 60 s, counted in whole seconds rounded up, on monotonic time.
TEST(VaultGuessLimit, PausesDoubleAfterTheFreeGuessesUpToAMinute) {
  common::FakeClock clock;
  VaultGuessLimit limit(clock);
  for (int i = 1; i < kFreeGuesses; ++i) {
    limit.failed("a");
    EXPECT_EQ(limit.wait_seconds("a"), 0) << i;
  }
  for (const std::int64_t pause : {1, 2, 4, 8, 16, 32, 60, 60}) {
    limit.failed("a");
    EXPECT_EQ(limit.wait_seconds("a"), pause);
    clock.advance(std::chrono::seconds(pause) - 500ms);
    EXPECT_EQ(limit.wait_seconds("a"), 1) << pause;
    clock.set_wall(clock.now() - std::chrono::hours(1));  // a wall clock set back opens nothing
    EXPECT_EQ(limit.wait_seconds("a"), 1) << pause;
    clock.advance(500ms);
    EXPECT_EQ(limit.wait_seconds("a"), 0) << pause;
  }
  EXPECT_EQ(limit.wait_seconds("b"), 0);  // per vault

  // An unlock clears the count: the free guesses start again.
  limit.passed("a");
  for (int i = 1; i < kFreeGuesses; ++i) limit.failed("a");
  EXPECT_EQ(limit.wait_seconds("a"), 0);
  limit.failed("a");
  EXPECT_EQ(limit.wait_seconds("a"), 1);
}

}  // namespace
}  // namespace tarvel::companion
