#pragma once
// The commitment resolver over the chain's Murok-native output set: a ring member exists when some
// canonical output carries its commitment hash. The caller holds the output set still during a walk
// (the chain lock, or the memory pool's admission under it).

#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/murokconsensus/tx_checks.h"

namespace tarvel::murokconsensus {

class OutputSetCommitmentResolver final : public CommitmentResolver {
 public:
  // `state` must outlive the resolver.
  explicit OutputSetCommitmentResolver(chainstate::MurokNativeChainState& state) : state_(state) {}

  common::Result<bool> has_output_commitment_hash(const muroknative::Hash32& commitment_hash) override {
    return state_.has_output_commitment_hash(commitment_hash);
  }

 private:
  chainstate::MurokNativeChainState& state_;
};

}  // namespace tarvel::murokconsensus
