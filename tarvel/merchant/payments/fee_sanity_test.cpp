/*
 * Checks the TVL text, the fee figures and their JSON form with tables of cases. The transfers are
 * built in memory with only a fee and a state set, so no store is needed and
 * build_recent_fee_stats is not exercised.
 */
#include "tarvel/merchant/payments/fee_sanity.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::merchant {
namespace {

TEST(FeeSanity, TvlValueString) {
  const struct {
    std::uint64_t amount;
    const char* want;
  } cases[] = {
      {150'000'000, "1.5 TVL"}, {100'000'000, "1 TVL"},   {1, "0.00000001 TVL"},
      {0, "0 TVL"},             {5'000'000, "0.05 TVL"}, {123'456'789'012, "1234.56789012 TVL"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl_value_string(c.amount), c.want) << c.amount;
}

Transfer paid(std::uint64_t fee, const char* state) {
  Transfer transfer;
  transfer.fee = fee;
  transfer.state = state;
  return transfer;
}

// In the even case the failed transfer and the zero fee drop out, leaving 100 and 201, whose sum
// 301 halves to 150.
TEST(FeeSanity, StatsCountOnlyPaidFeesInTheirStoredStates) {
  const struct {
    const char* name;
    std::vector<Transfer> transfers;
    std::optional<FeeStats> want;
  } cases[] = {
      {"even count: truncated mean of the middle two",
       {paid(201, "confirmed"), paid(100, "confirmed"), paid(7, "failed"), paid(0, "confirmed")},
       FeeStats{2, 100, 150, 201}},
      {"odd count: the middle one", {paid(300, "sending"), paid(100, "pending"), paid(200, "confirmed")},
       FeeStats{3, 100, 200, 300}},
      {"a state in another spelling does not count", {paid(100, "Confirmed"), paid(50, "pending ")}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = fee_stats_for_merchant(c.transfers);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // The assertion above ends the test when only one side has a value, so past this line both can
    // be dereferenced.
    if (!got) continue;
    EXPECT_EQ(got->sample_size, c.want->sample_size) << c.name;
    EXPECT_EQ(got->min_fee, c.want->min_fee) << c.name;
    EXPECT_EQ(got->median_fee, c.want->median_fee) << c.name;
    EXPECT_EQ(got->max_fee, c.want->max_fee) << c.name;
  }
  // Compared as text, so a change in the order of the keys fails too.
  EXPECT_EQ(common::to_json(FeeStats{2, 100, 150, 201}).value(),
            R"({"sample_size":2,"min_fee":100,"median_fee":150,"max_fee":201})");
}

}  // namespace
}  // namespace tarvel::merchant
