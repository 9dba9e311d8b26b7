/*
 * Prices a transaction in one of two ways: version 3 by a single figure from the callback,
 * everything else by summing the back end's verifier costs over inputs and outputs.
 */
#include "tarvel/state/mempool/tx_cost.h"

#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::mempool {

common::Result<TxCost> compute_tx_cost(const muroknative::MurokNativeTxV1* tx,
                                       const murokconsensus::Backend* backend, const V3CostFn& v3_cost) {
  if (tx != nullptr && tx->version == muroknative::kMurokArtifactTxVersion) {
    const std::uint64_t cost = v3_cost(*tx);
    if (cost == 0) return common::fail("bad murok cost");
    return TxCost{.range = cost, .total = cost};
  }
  // This check comes after the version 3 branch, so version 3 is priced even without a back end.
  if (backend == nullptr) return common::fail("murok-native legacy verifier interface is disabled");
  TxCost cost;
  if (tx != nullptr) {
    for (const muroknative::TxInMurokNative& in : tx->vin) {
      const auto refs = static_cast<int>(in.ring_refs_gidx.size());
      cost.murok_membership_proof += backend->murok_membership_proof().verify_cost(refs);
      // Resolve grows by one per ring reference: two inputs with 64 each give 128.
      cost.resolve += in.ring_refs_gidx.size();
    }
  }
  // A null transaction is priced as zero inputs and zero outputs.
  const int inputs = tx != nullptr ? static_cast<int>(tx->vin.size()) : 0;
  const int outputs = tx != nullptr ? static_cast<int>(tx->vout.size()) : 0;
  cost.range = backend->range_proof().verify_cost(outputs);
  cost.balance = backend->balance().verify_cost(inputs, outputs);
  cost.total = cost.murok_membership_proof + cost.resolve + cost.range + cost.balance;
  return cost;
}

}  // namespace tarvel::mempool
