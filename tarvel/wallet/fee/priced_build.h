#pragma once
// The step the quote and the preparation self-send repeat until the fee converges: build with a
// trial fee, price the result, and read the node's suggestion for it.

#include <cstdint>

#include "common/error.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/fee/auto_fee.h"
#include "tarvel/wallet/fee/wallet_builds.h"

namespace tarvel::wallet {

// A quote or a self-send makes at most this many builds while its fee converges.
inline constexpr int kMaxFeeAttempts = 4;

// A build held (its inputs frozen) together with its fee estimate.
struct PricedBuild {
  BuildHold hold;
  muroknative::MurokNativeTxV1 tx;
  Hash32 txid{};
  AutoFeeEstimate estimate;
};

// Builds `order` and estimates it. On any error the build's inputs are already released. Errors:
// the build's, then the estimate's, unchanged.
[[nodiscard]] common::Result<PricedBuild> build_and_estimate(const rpcclient::Client& client,
                                                             const WalletBuilds& builds, const WalletRef& wallet,
                                                             const TransferOrder& order, double safety);

// Fails with "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)",
// carrying those figures (policy_vweight_of), when the node gives a weight cap (above 0) and the
// transfer exceeds it.
[[nodiscard]] common::Status check_policy_vweight(const AutoFeeEstimate& estimate);

// The node's suggestion for `estimate`: its fee, passed through the sanity check
// (sane_suggested_auto_fee with `median_fee`, 0 for none) when a fresh "estimatefee" succeeds (a
// failed one is no error: the fee stands). Errors: "node returned zero
// auto-fee suggestion", "auto fee %d exceeds max-auto-fee %d" (suggestion, max_auto_fee; only when
// max_auto_fee > 0).
[[nodiscard]] common::Result<std::uint64_t> checked_auto_fee(const rpcclient::Client& client,
                                                             const AutoFeeEstimate& estimate, double safety,
                                                             std::uint64_t max_auto_fee,
                                                             std::uint64_t median_fee = 0);

}  // namespace tarvel::wallet
