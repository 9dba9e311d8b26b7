#include "common/random.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/random_test_support.h"

namespace common {
namespace {

using testing::ScriptedRandom;

TEST(RandomBelow, RejectsTheDrawsThatWouldBiasTheResult) {
  // 2^64 = 1 (mod 3): the one draw 2^64 - 1 would favour 0, so it is drawn again.
  ScriptedRandom source({~std::uint64_t(0), 5});
  EXPECT_EQ(random_below(source, 3), 2u);
  EXPECT_EQ(source.used(), 2u);

  // Powers of two divide 2^64: every draw is taken.
  ScriptedRandom power({~std::uint64_t(0)});
  EXPECT_EQ(random_below(power, 8), 7u);
  ScriptedRandom one({12345});
  EXPECT_EQ(random_below(one, 1), 0u);

  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(os_random(), 10), 10u);
}

TEST(Shuffle, SwapsFromTheEnd) {
  // i = 3 draws j = 1, i = 2 draws j = 0, i = 1 draws j = 1: [0,1,2,3] -> [0,3,2,1] -> [2,3,0,1].
  ScriptedRandom draws({1, 0, 1});
  std::vector<int> items{0, 1, 2, 3};
  shuffle(std::span(items), draws);
  EXPECT_EQ(items, (std::vector<int>{2, 3, 0, 1}));
  EXPECT_EQ(draws.used(), 3u);
  ScriptedRandom none({});
  std::vector<int> single{5};
  shuffle(std::span(single), none);
  EXPECT_EQ(none.used(), 0u);
}

}  // namespace
}  // namespace common
