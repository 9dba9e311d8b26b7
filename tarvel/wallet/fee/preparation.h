#pragma once
// Preparation self-sends: merging several of the wallet's outputs into one output of its own
// address, so that a later transfer, which always spends exactly one input, can pay more than any
// single output holds. The planner tries candidate sizes and output sets, builds each candidate
// self-send until its fee converges, and keeps the cheapest that fits the node's fee and weight
// policy; only the winner's inputs stay frozen.
//
// Release rules: a self-send releases every build it does not return, and the returned one too
// unless keep_frozen is set; the planner keeps only its winner frozen (tracked under the returned
// txid) for the caller to broadcast or release; the feasibility check releases the winner too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/wallet/fee/wallet_builds.h"

namespace tarvel::wallet {

inline constexpr std::string_view kPreparationSelectionHint = "auto-prepare-largest-first";

// JSON keys in field order, every one omitempty.
struct PreparationPlan {
  int selected_input_count = 0;
  std::uint64_t selected_amount = 0;
  std::uint64_t estimated_fee = 0;
  std::uint64_t estimated_output = 0;  // selected_amount − estimated_fee
  std::uint64_t vweight = 0;
  std::uint64_t policy_max_vweight = 0;
  std::string selection_hint;
  std::string vweight_reason;
};
void write_json(common::JsonWriter& writer, const PreparationPlan& plan);

struct PreparedSelfSend {
  muroknative::MurokNativeTxV1 tx;
  Hash32 txid{};
  PreparationPlan plan;
};

// Builds the self-send spending exactly `selected` (fee 0 first, then the suggestion for the
// previous build, at most four builds) until a build's fee covers the suggestion for it. With
// `keep_frozen` the returned transaction's inputs stay frozen under its txid; without, they are
// released like every other build. Errors: "nil rpc client", "need at least two outputs for
// preparation", the wallet file's, "amount overflow: selected outputs exceed 18446744073709551615",
// "selected outputs sum to zero", "unable to converge auto-fee for
// preparation", "selected outputs total %d is too small for fee %d", the builds' and the node's,
// "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)", "node returned
// zero auto-fee suggestion", "auto fee %d exceeds max-auto-fee %d".
[[nodiscard]] common::Result<PreparedSelfSend> prepare_selected_self_send_rpc(
    const rpcclient::Client* client, const WalletRef& wallet, std::span<const OwnedOutput> selected,
    std::uint64_t max_auto_fee, bool keep_frozen, double safety, const WalletBuilds& builds = WalletBuilds::rpc());

// Plans the best preparation of the wallet's spendable outputs towards `target` (0: the amount of
// the lowest-gidx spendable output), merging 2 to `max_inputs` outputs (<= 0: 4; at most 8), with
// `rotation` varying the choice between calls. Score = fee + 1000 per input + an eighth of what the
// output exceeds the target by + (with a target) what it falls short by; lowest wins, on a tie the
// larger output. Returns the winner with its inputs frozen under its txid. Errors: the wallet's,
// "not enough spendable outputs for preparation" (before any node call), "no preparation batch fits
// current policy" (candidates' own errors are not reported).
// `median_fee` (0: none) is the caller's median of recent fees, for the sanity check of each
// suggestion (sane_suggested_auto_fee).
[[nodiscard]] common::Result<PreparedSelfSend> plan_auto_preparation_rpc(
    const rpcclient::Client* client, const WalletRef& wallet, std::uint64_t target, std::uint64_t max_auto_fee,
    int max_inputs, int rotation, double safety, const WalletBuilds& builds = WalletBuilds::rpc(),
    std::uint64_t median_fee = 0);

// Whether the wallet can be prepared towards `target`: the planner with rotation 0, its winner
// released. Errors: the planner's.
[[nodiscard]] common::Result<PreparationPlan> can_prepare_wallet_rpc(const rpcclient::Client* client,
                                                                     const WalletRef& wallet, std::uint64_t target,
                                                                     std::uint64_t max_auto_fee, int max_inputs,
                                                                     double safety,
                                                                     const WalletBuilds& builds = WalletBuilds::rpc(),
                                                                     std::uint64_t median_fee = 0);

}  // namespace tarvel::wallet
