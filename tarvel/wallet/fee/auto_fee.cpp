/*
 * Prices a transaction from its size, its verification cost and the node's fee quote, and guards
 * against quotes that look far too high. The estimate asks the node first, then computes the ring
 * cost, converts it to weight and has the total turned into a fee. The sanity functions are
 * separate steps for the caller: they compare a suggested fee with the relay floor, and one of
 * them with a median fee too. They can lower a fee but not raise it.
 */
#include "tarvel/wallet/fee/auto_fee.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tarvel/node/rpcclient/suggested_fee.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokconsensus/tx_checks.h"

namespace tarvel::wallet {
namespace {

// Counts above the parser's bounds cannot reach the back end's int arguments in a parsed
// transaction; a hand-built one is clamped rather than wrapped.
int as_count(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max())); }

// Any overflow gives the maximum, whatever the signs, so it suits non-negative operands; its
// caller here passes a positive rate and 50.
std::int64_t saturating_times(std::int64_t value, std::int64_t factor) {
  std::int64_t product = 0;
  return __builtin_mul_overflow(value, factor, &product) ? std::numeric_limits<std::int64_t>::max() : product;
}

// Saturating matters for the median tests: a wrapped product would be small and make an ordinary
// fee look like an anomaly.
std::uint64_t saturating_times_u64(std::uint64_t value, std::uint64_t factor) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(value, factor, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace

common::Result<std::uint64_t> compute_ring_cost(const muroknative::MurokNativeTxV1* tx) {
  if (tx == nullptr) return common::fail("nil tx");
  // A version-3 transfer lists no ring members: the node's memory pool charges it the cost of its
  // artifact, and a fee priced on less is refused as below the minimum rate.
  if (tx->version == muroknative::kMurokArtifactTxVersion) {
    const std::uint64_t cost = murokconsensus::cost(*tx);
    // A zero cost is treated as a failure, so that the transfer is not priced as if verifying it
    // were free.
    if (cost == 0) return common::fail("bad murok cost");
    return cost;
  }
  const auto& backend = murokconsensus::cost_model();
  std::uint64_t cost = 0;
  for (const auto& input : tx->vin) {
    const std::uint64_t ring_size = input.ring_refs_gidx.size();
    // Each input pays for its ring members and for one membership proof over them. The range and
    // balance costs further down are added once for the whole transaction.
    cost += ring_size + backend.murok_membership_proof().verify_cost(as_count(input.ring_refs_gidx.size()));
  }
  const int inputs = as_count(tx->vin.size());
  const int outputs = as_count(tx->vout.size());
  cost += backend.range_proof().verify_cost(outputs);
  cost += backend.balance().verify_cost(inputs, outputs);
  return cost;
}

common::Result<AutoFeeEstimate> estimate_auto_fee_for_tx_detailed(const rpcclient::Client* client,
                                                                  const muroknative::MurokNativeTxV1* tx,
                                                                  double safety) {
  if (client == nullptr) return common::fail("nil rpc client");
  if (tx == nullptr) return common::fail("nil tx");
  auto node_estimate = client->estimate_fee();
  // Passes on the inner error of the client's failure, since this function returns the plain error
  // type.
  if (!node_estimate) return common::fail(node_estimate.error().error);
  auto ring_cost = compute_ring_cost(tx);
  if (!ring_cost) return common::fail(ring_cost.error());

  AutoFeeEstimate estimate;
  estimate.base_weight = muroknative::weight(tx);
  estimate.ring_cost = *ring_cost;
  estimate.cost_to_weight = node_estimate->ring_policy.cost_to_weight;
  // Verification work is converted to weight at the node's rate: a base of 3000 with ring cost 500
  // and a ratio of 2 gives 3000 + 500 * 2 = 4000.
  estimate.vweight = estimate.base_weight + estimate.ring_cost * estimate.cost_to_weight;
  estimate.fee = rpcclient::suggested_fee_from_vweight(*node_estimate, estimate.vweight, safety);
  // Handed to the caller for information; the vweight is not compared with it here.
  estimate.policy_max_vweight = node_estimate->ring_policy.max_tx_vweight;
  estimate.input_count = as_count(tx->vin.size());
  estimate.output_count = as_count(tx->vout.size());
  // Reports the ring of the first input only. The cost above was summed over each input's own
  // ring, so this number does not affect the fee.
  estimate.ring_size = tx->vin.empty() ? 0 : as_count(tx->vin.front().ring_refs_gidx.size());
  estimate.selection_hint = kSingleInputSelectionHint;
  estimate.vweight_reason =
      fmt::format("base_weight={} + ring_cost={} * cost_to_weight={} (inputs={} outputs={} ring_size={})",
                  estimate.base_weight, estimate.ring_cost, estimate.cost_to_weight, estimate.input_count,
                  estimate.output_count, estimate.ring_size);
  return estimate;
}

std::int64_t relay_floor_per_kb(const rpcclient::EstimateFeeResult& estimate) {
  constexpr std::int64_t kDefaultMinPerKB = 4096;
  const std::int64_t quoted = estimate.fee_quote.min_relay_per_kb;
  // A zero or negative quote counts as no quote, which keeps the floor positive for the
  // calculations that use it.
  return quoted > 0 ? quoted : kDefaultMinPerKB;
}

bool empty_pool_rates_inflated(const rpcclient::EstimateFeeResult& estimate) {
  constexpr std::int64_t kInflatedRateFloor = 204800;
  // At the default floor of 4096, fifty times the floor is exactly 204800. A quoted floor of 1000
  // gives 50000 and is lifted to 204800, while 8192 gives 409600.
  const std::int64_t limit = std::max(saturating_times(relay_floor_per_kb(estimate), 50), kInflatedRateFloor);
  const auto& quote = estimate.fee_quote;
  // High rates are suspect only while the pool is empty, when no waiting transactions explain
  // them. A rate equal to the limit still passes.
  return quote.mempool_bytes == 0 && (quote.final_per_kb > limit || quote.target_p75_per_kb > limit);
}

std::uint64_t sane_relay_floor_fee(std::uint64_t vweight, double safety, const rpcclient::EstimateFeeResult& estimate) {
  const double rate = static_cast<double>(relay_floor_per_kb(estimate));
  // The rate is charged per 4096 units of vweight, so at the default floor a vweight of 10000
  // costs 10000 before the safety factor. Rounding up keeps a fraction from dropping the fee below
  // the floor.
  return rpcclient::ceil_to_u64(rate * static_cast<double>(vweight) / 4096.0 * rpcclient::effective_fee_safety(safety));
}

SaneFee sane_suggested_auto_fee_local(std::uint64_t suggested, std::uint64_t vweight, double safety,
                                      const rpcclient::EstimateFeeResult& fresh) {
  if (suggested == 0 || !empty_pool_rates_inflated(fresh)) return {suggested, false};
  const std::uint64_t floor = sane_relay_floor_fee(vweight, safety, fresh);
  // The floor replaces the suggestion only when it is nonzero and strictly lower; the flag is true
  // just in that case.
  if (floor == 0 || floor >= suggested) return {suggested, false};
  return {floor, true};
}

CheckedAutoFee sane_suggested_auto_fee(std::uint64_t raw, std::uint64_t vweight, std::uint64_t median_fee,
                                       double safety, const rpcclient::EstimateFeeResult& estimate) {
  // A median of 0 switches this test off. With a median of 1000, a raw fee of 20000 passes and
  // 20001 is an anomaly.
  const bool median_anomaly = median_fee != 0 && raw > saturating_times_u64(median_fee, 20);
  if (!median_anomaly && !empty_pool_rates_inflated(estimate)) return {.fee = raw};
  std::uint64_t sane = sane_relay_floor_fee(vweight, safety, estimate);
  // With a floor fee of 1500, a median of 1000 and a raw fee of 50000, the result is max(1500,
  // 2000) = 2000.
  if (median_fee != 0) sane = std::max(sane, saturating_times_u64(median_fee, 2));
  // A zero or higher replacement is discarded in favour of the raw fee. The next line then returns
  // without a warning, so the applied flag marks real reductions only.
  if (sane == 0 || sane > raw) sane = raw;
  if (sane == raw) return {.fee = raw};
  return {.fee = sane,
          .fallback = sane,
          .warning = fmt::format("auto-fee anomaly: raw {} fell back to sane {}", raw, sane),
          .applied = true};
}

}  // namespace tarvel::wallet
