/*
 * Folds a decoded transfer request into a signed balance per asset, where amounts coming in count
 * up and amounts going out, then the fee, count down.
 */
#include "murokcore/proofs/transfer_request.h"

#include <algorithm>

namespace murok::proofs {
namespace {

// The entry of `asset`, appended with a zero delta the first time the asset is seen.
__int128& entry_for(std::vector<AssetDelta>& deltas, const AssetId& asset) {
  // The returned reference lasts until the next append, which may move the entries, so callers use
  // it within one statement.
  auto it = std::ranges::find(deltas, asset, &AssetDelta::asset_id);
  if (it != deltas.end()) return it->delta;
  return deltas.emplace_back(AssetDelta{asset, 0}).delta;
}

}  // namespace

std::vector<AssetDelta> asset_balance_delta(const TransferProofRequestView& request) {
  std::vector<AssetDelta> deltas;
  if (!request.inputs.empty()) {
    for (const TransferInputRecord& input : request.inputs) entry_for(deltas, input.asset_id) += input.amount;
  } else if (request.outputs.empty()) {
    for (std::uint64_t amount : request.input_amounts) entry_for(deltas, request.fee_asset()) += amount;
  }
  for (const TransferOutputRecord& output : request.outputs) entry_for(deltas, output.asset_id) -= output.amount;
  // Runs even for a zero fee, so the result has at least one entry.
  entry_for(deltas, request.fee_asset()) -= request.effective_fee();
  return deltas;
}

}  // namespace murok::proofs
