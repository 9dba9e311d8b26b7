/*
 * Prices transfers along two paths. Before building, counts of inputs, outputs and memo bytes
 * become a shape fee and a relay floor over an estimated weight; the larger is the fee, to which
 * single_input_fee_quote adds the amount and compares the cap. After building,
 * required_relay_fee_for_tx takes the weight from the measured cost and length, and refuses what
 * is over the hard limit. Both paths share the rate lookup and the rounding of relay_floor_fee. No
 * state is kept between calls.
 */
#include "tarvel/companion/fee_rule.h"

#include <algorithm>
#include <limits>

#include "tarvel/companion/limits.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/fee/fee_texts.h"

namespace tarvel::companion {
namespace {

constexpr std::uint64_t kWeightPerInput = 4096;
constexpr std::uint64_t kWeightPerOutput = 2048;
constexpr std::uint64_t kVerifierCostPerInput = 6400;
constexpr std::uint64_t kVerifierCostPerOutput = 1000;
// Used by the estimate and the measured weight alike, so a change moves both; one input's 6400
// cost units weigh 1,280,000.
constexpr std::uint64_t kCostToWeight = 200;
constexpr std::uint64_t kWeightBase = 5'019'200;
constexpr std::uint64_t kRelayFeeRateDivisor = 1000;
// The quotient × 110 ÷ 100 stays in integers. kRelayFeeSafety shows pages the same margin as text
// and has to change with it.
constexpr std::uint64_t kRelaySafetyPercent = 110;
constexpr std::uint64_t kRingCostPerInput = 1200;
constexpr std::uint64_t kOutputCostPerOutput = 400;
constexpr std::uint64_t kMemoCostPerByte = 4;
constexpr std::uint64_t kTransferOutputs = 2;

// The sign is tested before the cast, which would turn -1 into 2^64 − 1.
std::uint64_t at_least_zero(std::int64_t count) { return count > 0 ? std::uint64_t(count) : 0; }

}  // namespace

std::uint64_t min_relay_fee_rate() {
  const auto chain_params = params::active(params::process_env());
  // A failed read and a rate of 0 both give the fallback, so callers see no error; a rate of 0
  // would make the relay floor 0.
  if (!chain_params || chain_params->min_relay_fee_rate == 0) return kFallbackRelayFeeRate;
  return chain_params->min_relay_fee_rate;
}

std::uint64_t estimated_relay_vweight(std::int64_t inputs, std::int64_t outputs, std::int64_t memo_bytes) {
  // The maximum is taken while the count is still signed, so -3 becomes 1 and not a huge unsigned
  // number.
  const std::uint64_t i = std::max<std::int64_t>(inputs, 1);
  const std::uint64_t o = std::max<std::int64_t>(outputs, 1);
  return kWeightPerInput * i + kWeightPerOutput * o + at_least_zero(memo_bytes) +
         kCostToWeight * (kVerifierCostPerInput * i + kVerifierCostPerOutput * o) + kWeightBase;
}

std::uint64_t relay_floor_fee(std::uint64_t vweight, std::uint64_t rate) {
  // The two roundings are separate on purpose of the formula: weight 401 at rate 1500 gives
  // ⌈601.5⌉ = 602, then ⌈662.2⌉ = 663, where a single rounding would give 662. REQUIRES: both
  // products fit in 64 bits.
  return ceil_div(ceil_div(vweight * rate, kRelayFeeRateDivisor) * kRelaySafetyPercent, 100);
}

ClientFeeQuote fee_quote_for_shape(std::int64_t inputs, std::int64_t outputs, std::int64_t memo_bytes) {
  ClientFeeQuote quote{.node_min_relay_fee_rate = min_relay_fee_rate(),
                       .input_count = at_least_zero(inputs),
                       .output_count = at_least_zero(outputs),
                       .memo_bytes = at_least_zero(memo_bytes),
                       .policy_max_vweight = kHardTxVWeight,
                       .policy_soft_vweight = kSoftTxVWeight};
  quote.dynamic_shape_fee = kShapeBase + kShapePerInput * quote.input_count + kShapePerOutput * quote.output_count +
                            kShapePerMemoByte * quote.memo_bytes;
  quote.vweight = estimated_relay_vweight(inputs, outputs, memo_bytes);
  quote.relay_floor_fee = relay_floor_fee(quote.vweight, quote.node_min_relay_fee_rate);
  // At rate 1000 the floor decides for ordinary memos: it grows by about 1.1 per memo byte and the
  // shape fee by 8, but it starts over seven million higher.
  quote.estimated_fee = std::max(quote.dynamic_shape_fee, quote.relay_floor_fee);
  quote.ring_cost = kRingCostPerInput * quote.input_count;
  quote.output_cost = kOutputCostPerOutput * quote.output_count;
  quote.memo_cost = kMemoCostPerByte * quote.memo_bytes;
  return quote;
}

common::Result<ClientFeeQuote> single_input_fee_quote(std::span<const wallet::OwnedOutput> candidates,
                                                      std::uint64_t amount, std::uint64_t fee_cap,
                                                      std::string_view memo) {
  ClientFeeQuote quote = fee_quote_for_shape(candidates.empty() ? 0 : 1, kTransferOutputs, std::int64_t(memo.size()));
  // The checked sum reports overflow instead of wrapping; its own error is replaced by the one
  // callers can test for.
  const auto need = wallet::AmountSum().add(amount).add(quote.estimated_fee).total("amount and fee");
  if (!need) return common::fail(kAmountTooLargeError);
  quote.need = *need;
  // A fee equal to the cap is within it. Passing the cap only sets the flag; the quote still
  // succeeds.
  quote.exceeds_max_auto_fee = fee_cap != 0 && quote.estimated_fee > fee_cap;
  return quote;
}

std::uint64_t max_output_amount(std::span<const wallet::OwnedOutput> outputs) {
  std::uint64_t largest = 0;
  for (const wallet::OwnedOutput& output : outputs) largest = std::max(largest, output.amount);
  return largest;
}

std::uint64_t total_amount(std::span<const wallet::OwnedOutput> outputs) {
  std::uint64_t total = 0;
  for (const wallet::OwnedOutput& output : outputs) total = wallet::saturating_add(total, output.amount);
  return total;
}

common::Result<TxRelayFee> required_relay_fee_for_tx(const muroknative::MurokNativeTxV1* tx,
                                                     const mempool::V3CostFn& v3_cost) {
  if (tx == nullptr) return common::fail("nil tx");
  auto cost = mempool::compute_tx_cost(tx, &murokconsensus::cost_model(), v3_cost);
  if (!cost) return std::unexpected(std::move(cost.error()));
  // A cost so large that its weight does not fit is over the cap all the same.
  std::uint64_t cost_weight = 0;
  // Without the check a cost of 2^63 × 200 would wrap to 0 and pass as a light transaction.
  if (__builtin_mul_overflow(cost->total, kCostToWeight, &cost_weight)) {
    cost_weight = std::numeric_limits<std::uint64_t>::max();
  }
  // Saturating here too, since a plain sum of 2^64 − 1 and a length of 200 would come out as 199.
  const std::uint64_t vweight = wallet::saturating_add(cost_weight, muroknative::weight(tx));
  // A weight of exactly kHardTxVWeight passes.
  if (vweight > kHardTxVWeight) {
    return std::unexpected(wallet::policy_vweight_too_high({.vweight = vweight, .max = kHardTxVWeight},
                                                           wallet::VWeightWording::bare));
  }
  return TxRelayFee{.fee = relay_floor_fee(vweight, min_relay_fee_rate()), .vweight = vweight, .cost = *cost};
}

}  // namespace tarvel::companion
