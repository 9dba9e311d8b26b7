#pragma once
// The verification cost of a Murok-native transaction, in the units of the pool's policy and the
// miner's block budget. Pure; any thread.

#include <cstdint>
#include <functional>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"

namespace tarvel::mempool {

struct TxCost {
  std::uint64_t murok_membership_proof = 0;
  std::uint64_t range = 0;
  std::uint64_t balance = 0;
  std::uint64_t resolve = 0;
  std::uint64_t total = 0;
  bool operator==(const TxCost&) const = default;
};

// The cost of a version-3 transaction from its artifact; 0 when the artifact does not read.
using V3CostFn = std::function<std::uint64_t(const muroknative::MurokNativeTxV1&)>;

// Version 3: `v3_cost` as Range and Total ("bad murok cost" when it is 0). Any other version (or no
// transaction) is priced by `backend`'s three verifiers: membership per input by its ring
// references, Resolve the number of ring references, range by outputs, balance by inputs and
// outputs; without a back end "murok-native legacy verifier interface is disabled".
common::Result<TxCost> compute_tx_cost(const muroknative::MurokNativeTxV1* tx,
                                       const murokconsensus::Backend* backend,
                                       const V3CostFn& v3_cost = murokconsensus::cost);

// How many weight units one unit of verification cost counts as in the pool's default policy.
inline constexpr std::uint32_t kDefaultCostToWeight = 200;

// The virtual weight of a transaction: cost_total × cost_to_weight + weight. The pool orders and
// prices transactions by fee per virtual weight, and the chain records each block's ring fee rate in
// it, so what a quote learns is what a sender is charged. 128 bits, so no product or sum wraps.
constexpr unsigned __int128 virtual_weight(std::uint64_t cost_total, std::uint32_t cost_to_weight,
                                           std::uint64_t weight) {
  return static_cast<unsigned __int128>(cost_total) * cost_to_weight + weight;
}

}  // namespace tarvel::mempool
