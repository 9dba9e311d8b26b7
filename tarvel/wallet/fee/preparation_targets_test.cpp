/*
 * Checks the two pure target and batch choosers on plain in-memory outputs, with no node or wallet
 * store. Small helpers turn amounts into outputs numbered by position, then reduce a chosen batch
 * back to its amounts or gidx values for comparison. One test replays reference rows from a JSON
 * file; the others work on hand-made lists whose sums can be checked by eye. Results are compared
 * as ordered lists, so the order of a batch counts as well as its members.
 */
#include "tarvel/wallet/fee/preparation_targets.h"

#include <gtest/gtest.h>

#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

OwnedOutput output(std::uint64_t gidx, std::uint64_t amount) {
  OwnedOutput o;
  o.gidx = gidx;
  o.amount = amount;
  return o;
}

// gidx 1, 2, ... in the order given.
std::vector<OwnedOutput> outputs_of(const std::vector<std::uint64_t>& amounts) {
  std::vector<OwnedOutput> outputs;
  for (std::size_t i = 0; i < amounts.size(); ++i) outputs.push_back(output(i + 1, amounts[i]));
  return outputs;
}

std::vector<std::uint64_t> amounts_of(const std::vector<OwnedOutput>& outputs) {
  std::vector<std::uint64_t> amounts;
  for (const auto& o : outputs) amounts.push_back(o.amount);
  return amounts;
}
std::vector<std::uint64_t> gidxs_of(const std::vector<OwnedOutput>& outputs) {
  std::vector<std::uint64_t> gidxs;
  for (const auto& o : outputs) gidxs.push_back(o.gidx);
  return gidxs;
}

// Known answers of scripts/gen_fee_vectors.py (its own restatement of the rules in Python floats,
// which is how 250 TVL × 1.35 becomes 33,750,000,001).
TEST(PreparationTargets, MatchTheReference) {
  const auto& rows = testing::testdata_json("preparation_targets.json").at("candidate_targets").as_array();
  // Without this, an empty reference list would skip the loop and the test would pass having
  // compared nothing.
  ASSERT_FALSE(rows.empty());
  for (const auto& value : rows) {
    const auto& row = value.as_object();
    std::vector<std::uint64_t> amounts, expected;
    for (const auto& a : row.at("amounts").as_array()) amounts.push_back(a.to_number<std::uint64_t>());
    for (const auto& t : row.at("targets").as_array()) expected.push_back(t.to_number<std::uint64_t>());
    const auto target = row.at("target").to_number<std::uint64_t>();
    const auto max_inputs = row.at("max_inputs").to_number<int>();
    EXPECT_EQ(preparation_candidate_targets(outputs_of(amounts), target, max_inputs), expected)
        << "target " << target << " max_inputs " << max_inputs;
  }
}

TEST(PreparationOutputs, FewestOutputsThenSmallestSum) {
  // For target 14 the pairs 10 + 5 = 15 and 9 + 5 = 14 both reach it, and the smaller sum wins.
  // For target 20 the best pair gives 19, so a third input is needed, and 10 + 9 + 1 hits it
  // exactly. Rotation 1 searches 9, 5, 5, 1, 10: the 10 now stands last with nothing after it to
  // complete a pair, so 9 + 1 is chosen. Rotation 6 over five outputs is again 1.
  const auto wallet = outputs_of({10, 9, 5, 5, 1});
  const struct {
    const char* name;
    std::uint64_t target;
    int max_inputs;
    int rotation;
    std::vector<std::uint64_t> amounts;
  } cases[] = {
      {"exact pair beats larger pairs", 14, 3, 0, {9, 5}},
      {"no pair reaches: the leading two", 30, 2, 0, {10, 9}},
      {"a third input only when no pair reaches", 20, 3, 0, {10, 9, 1}},
      {"too few inputs allowed", 14, 1, 0, {}},
      {"unreachable with three: the leading three", 100, 3, 0, {10, 9, 5}},
      {"one output that reaches the target alone", 10, 2, 0, {10}},
      {"rotated past the first picks it cannot", 10, 2, 1, {9, 1}},
      {"rotation beyond the list wraps", 10, 2, 6, {9, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amounts_of(choose_targeted_preparation_outputs(wallet, c.target, c.max_inputs, c.rotation)), c.amounts)
        << c.name;
  }
  EXPECT_TRUE(choose_targeted_preparation_outputs({}, 5, 4, 0).empty());
  EXPECT_TRUE(choose_targeted_preparation_outputs(outputs_of({50}), 5, 4, 0).empty()) << "one output is no batch";
}

TEST(PreparationOutputs, EqualAmountsGoByGidxWhateverTheListingOrder) {
  const std::vector<OwnedOutput> shuffled{output(40, 5), output(7, 9), output(12, 5), output(3, 5)};
  // The sorted order is gidx 7, 3, 12, 40. Each 5 completes 9 + 5 = 14, and the first one found,
  // gidx 3, wins the tie.
  EXPECT_EQ(gidxs_of(choose_targeted_preparation_outputs(shuffled, 14, 2, 0)), (std::vector<std::uint64_t>{7, 3}));
  // Rotated by one the order is 3, 12, 40, 7, so the first pair to sum to 10 is gidx 3 and 12.
  EXPECT_EQ(gidxs_of(choose_targeted_preparation_outputs(shuffled, 10, 2, 1)), (std::vector<std::uint64_t>{3, 12}));
}

TEST(PreparationOutputs, SearchesOnlyTheTwentyFourLargest) {
  // 24 outputs of 100 and one of 1: {100, 100, 1} would reach 201 with the smallest sum, but the
  // output of 1 is not searched.
  std::vector<std::uint64_t> amounts(24, 100);
  amounts.push_back(1);
  // Two outputs of 100 stop at 200, one short of the target, so three are needed.
  const auto chosen = choose_targeted_preparation_outputs(outputs_of(amounts), 201, 3, 0);
  EXPECT_EQ(amounts_of(chosen), (std::vector<std::uint64_t>{100, 100, 100}));
}

}  // namespace
}  // namespace tarvel::wallet
