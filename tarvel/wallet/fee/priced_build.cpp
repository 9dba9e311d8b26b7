/*
 * Prices one trial build and judges the fee the node suggests for it. A build is put under a
 * BuildHold at once, and the hold travels with the transaction and its estimate to the caller, who
 * decides whether the inputs stay frozen. The weight check and the fee check then work on that
 * estimate alone and do not touch the hold.
 */
#include "tarvel/wallet/fee/priced_build.h"

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/fee_texts.h"

namespace tarvel::wallet {

common::Result<PricedBuild> build_and_estimate(const rpcclient::Client& client, const WalletBuilds& builds,
                                               const WalletRef& wallet, const TransferOrder& order, double safety) {
  auto built = builds.build(client, wallet, order);
  // The hold is taken before the first error return, so both returns below release the inputs.
  BuildHold hold(builds, wallet, built.txid);
  if (!built.tx) return common::fail(std::move(built.tx.error()));
  auto estimate = estimate_auto_fee_for_tx_detailed(&client, &*built.tx, safety);
  if (!estimate) return common::fail(std::move(estimate.error()));
  // The id must be worked out before the transaction is moved into the result.
  const Hash32 txid = built.txid.value_or(muroknative::tx_id(*built.tx));
  return PricedBuild{std::move(hold), std::move(*built.tx), txid, std::move(*estimate)};
}

common::Status check_policy_vweight(const AutoFeeEstimate& estimate) {
  // A cap of 0 means none, and a weight equal to the cap passes.
  if (estimate.policy_max_vweight > 0 && estimate.vweight > estimate.policy_max_vweight) {
    const PolicyVWeight refused{.vweight = estimate.vweight,
                                .max = estimate.policy_max_vweight,
                                .inputs = static_cast<std::uint64_t>(estimate.input_count)};
    return std::unexpected(policy_vweight_too_high(refused, VWeightWording::with_strategy, estimate.selection_hint));
  }
  return {};
}

common::Result<std::uint64_t> checked_auto_fee(const rpcclient::Client& client, const AutoFeeEstimate& estimate,
                                               double safety, std::uint64_t max_auto_fee, std::uint64_t median_fee) {
  std::uint64_t suggested = estimate.fee;
  if (suggested == 0) return common::fail("node returned zero auto-fee suggestion");
  if (auto fresh = client.estimate_fee()) {
    suggested = sane_suggested_auto_fee(suggested, estimate.vweight, median_fee, safety, *fresh).fee;
  }
  if (suggested == 0) return common::fail("node returned zero auto-fee suggestion");
  // The cap is inclusive: a suggestion of 700 passes under a cap of 700.
  if (max_auto_fee > 0 && suggested > max_auto_fee) {
    return std::unexpected(auto_fee_exceeds_cap(suggested, max_auto_fee));
  }
  return suggested;
}

}  // namespace tarvel::wallet
