/*
 * Checks the subsidy schedule and the value ceiling at their boundaries, using mainnet parameters
 * or a copy with other money values.
 */
#include "tarvel/state/utxo/subsidy.h"

#include <gtest/gtest.h>

#include "tarvel/state/script/witness_test_support.h"

namespace tarvel::utxo {
namespace {

// Works on a copy, so the shared mainnet parameters stay as they are for the other rows.
params::ChainParams with(std::int64_t initial_subsidy, std::int64_t halving_interval) {
  params::ChainParams p = script::testing::mainnet();
  p.initial_subsidy = initial_subsidy;
  p.halving_interval = halving_interval;
  return p;
}

// The tenth halving shifts 5,000,000,000 right by 10 and drops the fraction: 4,882,812.5 becomes
// 4,882,812. INT64_MAX has 63 value bits, so 62 halvings leave 1 and 63 leave 0; the 64th is
// answered without a shift.
TEST(BlockSubsidy, Table) {
  const params::ChainParams& mainnet = script::testing::mainnet();
  struct Case { std::string name; params::ChainParams params; std::int64_t height, subsidy; };
  const Case cases[] = {
      {"genesis", mainnet, 0, 5'000'000'000},
      {"before_first_halving", mainnet, 209'999, 5'000'000'000},
      {"first_halving", mainnet, 210'000, 2'500'000'000},
      {"tenth_halving", mainnet, 2'100'000, 4'882'812},
      {"63rd_halving", with(std::int64_t(1) << 62, 10), 630, 0},
      {"63rd_halving_of_max", with(INT64_MAX, 10), 630, 0},
      {"62nd_halving_of_max", with(INT64_MAX, 10), 620, 1},
      {"64th_halving", with(INT64_MAX, 10), 640, 0},
      {"above_64_intervals", mainnet, 64 * 210'000 + 1, 0},
      {"negative_height", mainnet, -1, 0},
      {"negative_subsidy", with(-5, 10), 3, 0},
      {"no_halving", with(77, 0), 1'000'000'000, 77},
      {"negative_halving", with(77, -1), 5, 77},
  };
  for (const Case& c : cases) EXPECT_EQ(block_subsidy(c.params, c.height), c.subsidy) << c.name;
}

// The small case is 10 x 2 x 3 = 60. With 2^62, interval 1 reaches 2^63 and is clamped from
// negative, while interval 2 reaches 2^64, which wraps to 0 by itself.
TEST(ValueCeiling, Table) {
  struct Case { std::string name; params::ChainParams params; std::int64_t ceiling; };
  const Case cases[] = {
      {"production", script::testing::mainnet(), 2'100'000'000'000'000},
      {"small", with(10, 3), 60},
      {"wraps_negative", with(std::int64_t(1) << 62, 1), 0},
      {"wraps_to_zero", with(std::int64_t(1) << 62, 2), 0},
      {"negative_subsidy", with(-1, 10), 0},
      {"no_halving", with(10, 0), 2'100'000'000'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(value_ceiling(c.params), c.ceiling) << c.name;
}

}  // namespace
}  // namespace tarvel::utxo
