#include "common/random.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/random_test_support.h"

namespace common {
namespace {

using testing::ScriptedRandom;

TEST(RandomBelow, MasksTheDrawToTheBitsOfTheRangeAndDrawsAgainAboveIt) {
  // 1000 - 1 needs 10 bits, so two bytes are drawn and the top 6 bits dropped (not reduced modulo
  // 1000): 0x0BE8 masks to 1000 and is drawn again; 0xFC03 masks to 3.
  ScriptedRandom masked({0x0BE8, 0xFC03});
  EXPECT_EQ(random_below(masked, 1000), 3u);
  EXPECT_EQ(masked.used(), 2u);
  ScriptedRandom none_for_one({});
  EXPECT_EQ(random_below(none_for_one, 1), 0u);
  // The widest range takes all 64 bits; its one excluded value is drawn again.
  ScriptedRandom full({~std::uint64_t{0}, 5});
  EXPECT_EQ(random_below(full, ~std::uint64_t{0}), 5u);
  EXPECT_EQ(full.used(), 2u);

  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(os_random(), 10), 10u);
}

TEST(Shuffle, SwapsFromTheEnd) {
  // i = 3 draws j = 1, i = 2 draws j = 0, i = 1 draws j = 1: [0,1,2,3] -> [0,3,2,1] -> [2,3,0,1].
  ScriptedRandom draws({1, 0, 1});
  std::vector<int> items{0, 1, 2, 3};
  shuffle(std::span(items), draws);
  EXPECT_EQ(items, (std::vector<int>{2, 3, 0, 1}));
  ScriptedRandom none({});
  std::vector<int> single{5};
  shuffle(std::span(single), none);
  EXPECT_EQ(none.used(), 0u);
}

}  // namespace
}  // namespace common
