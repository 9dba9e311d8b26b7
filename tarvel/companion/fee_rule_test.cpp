// The fee rule against figures worked by hand from its formula:
//   (1, 2, 0):   shape 4096 + 1024 + 1024 = 6144; vweight 4096 + 4096 + 200 × 8400 + 5019200 = 6707392;
//                floor ⌈6707392 × 110 ÷ 100⌉ = ⌈7378131.2⌉ = 7378132
//   (1, 2, 240): shape 6144 + 1920 = 8064; vweight 6707632; floor ⌈7378395.2⌉ = 7378396
//   (0, 2, 0):   shape 5120; the weight of one input, 6707392; floor 7378132
//   (-3, -1, -5): shape 4096; the counts raised to 1: vweight 4096 + 2048 + 200 × 7400 + 5019200 = 6505344;
//                floor ⌈7155878.4⌉ = 7155879
//   (0, 2, 8):   shape 5184; vweight 6707400; floor exactly 7378140 (a ceiling taken in floating point
//                would give 7378141)
#include "tarvel/companion/fee_rule.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::companion {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// The floors in the table hold at a rate of 1000, so the active parameter set must have that rate
// or lead to the fallback.
TEST(FeeRule, ShapesPriceByTheLargerOfShapeAndRelayFloor) {
  const struct {
    std::int64_t inputs, outputs, memo;
    std::uint64_t shape, vweight, floor;
  } cases[] = {
      {1, 2, 0, 6144, 6707392, 7378132},
      {1, 2, 240, 8064, 6707632, 7378396},
      {0, 2, 0, 5120, 6707392, 7378132},
      {0, 2, 8, 5184, 6707400, 7378140},
      {-3, -1, -5, 4096, 6505344, 7155879},  // counts below 0 are 0, the weight's 1
  };
  for (const auto& c : cases) {
    const ClientFeeQuote quote = fee_quote_for_shape(c.inputs, c.outputs, c.memo);
    const std::string shape = fmt::format("({}, {}, {})", c.inputs, c.outputs, c.memo);
    EXPECT_EQ(quote.dynamic_shape_fee, c.shape) << shape;
    EXPECT_EQ(quote.vweight, c.vweight) << shape;
    EXPECT_EQ(quote.relay_floor_fee, c.floor) << shape;
    // The expected fee comes from the table's own columns and not from the quote's fields, so a
    // wrong field cannot confirm itself. The floor is the larger in each of these rows.
    EXPECT_EQ(quote.estimated_fee, std::max(c.shape, c.floor)) << shape;
    EXPECT_EQ(quote.node_min_relay_fee_rate, 1000u);
    // The stored count is raised to 0 and not to 1: for -3 inputs the quote reports 0 although the
    // weight counts one.
    EXPECT_EQ(quote.input_count, std::uint64_t(std::max<std::int64_t>(c.inputs, 0))) << shape;
    EXPECT_EQ(quote.ring_cost, 1200 * quote.input_count);
    EXPECT_EQ(quote.output_cost, 400 * quote.output_count);
    EXPECT_EQ(quote.memo_cost, 4 * quote.memo_bytes);
    EXPECT_EQ(quote.base_weight, 800u);
    EXPECT_EQ(quote.policy_soft_vweight, 8'000'000u);
    EXPECT_EQ(quote.policy_max_vweight, 25'000'000u);
    // A bare shape has no amount and no cap, so need and the cap flag keep their defaults.
    EXPECT_EQ(quote.need, 0u);
    EXPECT_FALSE(quote.exceeds_max_auto_fee);
  }
  // Zero takes the separate branch of ceil_div; without it, 0 − 1 would wrap to a huge quotient.
  EXPECT_EQ(relay_floor_fee(0, 1000), 0u);
  EXPECT_EQ(relay_floor_fee(1, 1000), 2u);  // ⌈⌈0.001 × 1000⌉ × 1.1⌉
}

TEST(FeeRule, TheSingleInputQuoteAddsTheAmountAndWeighsTheCap) {
  // A default output is enough, because the quote looks only at whether a candidate exists and not
  // at its amount.
  const std::vector<wallet::OwnedOutput> one(1);
  // The caps stand one below the fee and exactly at it, which pins the comparison as strictly
  // greater. The memo row shows that bytes are counted, not characters: 6707392 + 4 = 6707396, and
  // ⌈7378135.6⌉ = 7378136. The last row is the largest amount that still fits, its need being
  // exactly kMax.
  const struct {
    std::size_t candidates;
    std::uint64_t amount, cap;
    std::string_view memo;
    std::uint64_t fee, need;
    bool exceeds;
  } cases[] = {
      {1, 500, 0, "", 7378132, 7378632, false},  // a cap of 0 is no cap
      {1, 500, 7378131, "", 7378132, 7378632, true},
      {1, 500, 7378132, "", 7378132, 7378632, false},
      {0, 0, 1, "", 7378132, 7378132, true},
      {1, 1, 0, std::string_view("\u00e9\u00e9"), 7378136, 7378137, false},  // 4 memo bytes
      {1, kMax - 7378132, 0, "", 7378132, kMax, false},
  };
  for (const auto& c : cases) {
    // first(0) gives an empty span, the case without a candidate; its fee is the same because the
    // weight still counts one input.
    auto quote = single_input_fee_quote(std::span(one).first(c.candidates), c.amount, c.cap, c.memo);
    ASSERT_TRUE(quote) << c.amount;
    EXPECT_EQ(quote->input_count, c.candidates);
    EXPECT_EQ(quote->output_count, 2u);
    EXPECT_EQ(quote->estimated_fee, c.fee) << c.amount;
    EXPECT_EQ(quote->need, c.need) << c.amount;
    EXPECT_EQ(quote->exceeds_max_auto_fee, c.exceeds) << c.amount << " " << c.cap;
  }
  // The first amount is one more than the largest accepted above: with the fee of 7378132 its sum
  // is 2^64, the smallest that does not fit.
  for (const std::uint64_t amount : {kMax - 7378131, kMax}) {
    auto refused = single_input_fee_quote(one, amount, 0, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "amount too large");
  }
}

// A wrapped balance would make two huge outputs look like a small one, and a page would be told
// it cannot pay what it can.
TEST(FeeRule, BalancesSaturateAndTheLargestOutputIsFound) {
  // The largest amount stands in the middle of one row and first in another, so neither the first
  // nor the last can be mistaken for it. The row that starts with kMax checks that a saturated
  // total stays there as more is added; wrapping would give 7.
  const struct {
    std::vector<std::uint64_t> amounts;
    std::uint64_t total, largest;
  } cases[] = {
      {{}, 0, 0},
      {{5, 9, 2}, 16, 9},
      {{kMax / 2 + 1, kMax / 2 + 1}, kMax, kMax / 2 + 1},  // wrapping would give 0
      {{kMax, 1, 7}, kMax, kMax},
  };
  for (const auto& c : cases) {
    std::vector<wallet::OwnedOutput> outputs(c.amounts.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i].amount = c.amounts[i];
    EXPECT_EQ(total_amount(outputs), c.total) << c.amounts.size();
    EXPECT_EQ(max_output_amount(outputs), c.largest) << c.amounts.size();
  }
}

// A version-3 transaction of `length` bytes in full form.
muroknative::MurokNativeTxV1 built_of_length(std::size_t length) {
  muroknative::MurokNativeTxV1 tx;
  tx.version = 3;
  // The proof is padded with the bytes still missing. REQUIRES: `length` is at least the
  // serialized length of the transaction with an empty proof, or the unsigned difference wraps.
  tx.range_proof.resize(length - muroknative::serialized_full_length(tx));
  // Padding reaches the target only if each proof byte adds exactly one byte to the full form, so
  // the result is measured again.
  EXPECT_EQ(muroknative::serialized_full_length(tx), length);
  return tx;
}

// The cost is supplied by the test and the length by padding, so each weight is known exactly as
// cost × 200 + length.
TEST(FeeRule, ABuiltTransactionPaysTheFloorOfItsWeightUpToTheHardCap) {
  // The first two rows differ by one byte: 24,999,800 + 200 is the cap itself and passes, + 201 is
  // refused. The kMax row overflows the multiplication and must report the saturated weight. A
  // cost of 0 fails in the cost step, before a weight exists.
  const struct {
    std::size_t length;
    std::uint64_t cost;
    std::string_view error;  // "" passes
    std::uint64_t vweight, fee;
  } cases[] = {
      {200, 124999, "", 25'000'000, 27'500'000},  // 124999 × 200 + 200: at the cap
      {201, 124999, "policy_vweight: tx vweight too high (vweight=25000001 max=25000000)", 0, 0},
      {201, kMax, "policy_vweight: tx vweight too high (vweight=18446744073709551615 max=25000000)", 0, 0},
      {201, 1, "", 401, 442},  // ⌈401 × 1.1⌉ = ⌈441.1⌉
      {201, 0, "bad murok cost", 0, 0},
  };
  for (const auto& c : cases) {
    const auto tx = built_of_length(c.length);
    // Stands in for the chain's pricing and checks by address that the very transaction passed in
    // is priced, not a copy. It captures by reference and is used within this iteration only.
    const auto priced = [&](const muroknative::MurokNativeTxV1& measured) {
      EXPECT_EQ(&measured, &tx);
      return c.cost;
    };
    const auto fee = required_relay_fee_for_tx(&tx, priced);
    EXPECT_EQ(fee ? "" : fee.error().message(), c.error) << c.length << " " << c.cost;
    // Refused rows have no fee to read; the zeros in their last two columns are not compared.
    if (!fee) continue;
    EXPECT_EQ(fee->vweight, c.vweight);
    EXPECT_EQ(fee->fee, c.fee);
    EXPECT_EQ(fee->cost.total, c.cost);
  }
  // The default pricing is in place here, but null is answered before any cost is computed.
  const auto none = required_relay_fee_for_tx(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nil tx");
}

}  // namespace
}  // namespace tarvel::companion
