/*
 * Merges wallet outputs by building self-sends and repricing them until the fee settles. The
 * direct entry point and the planner share one converging builder, which returns the transaction
 * together with a hold that keeps its inputs frozen. Ownership of that hold decides what stays
 * frozen: letting it go out of scope frees the inputs, while hand_on leaves them frozen for the
 * caller. The planner gets aims from the target helpers, has outputs chosen for each, scores what
 * builds and hands on just the winner. The feasibility check runs the planner and then releases
 * that winner by txid.
 */
#include "tarvel/wallet/fee/preparation.h"

#include <algorithm>
#include <optional>
#include <set>

#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/fee/preparation_targets.h"
#include "tarvel/wallet/fee/priced_build.h"

namespace tarvel::wallet {
namespace {

constexpr int kDefaultMaxInputs = 4;
constexpr int kMaxMaxInputs = 8;
constexpr std::uint64_t kScorePerInput = 1000;

// A converged self-send whose inputs stay frozen until the hold ends or is handed on.
struct HeldSelfSend {
  BuildHold hold;
  PreparedSelfSend prepared;
};

// Repeats build, weight check and fee check, each round paying the fee suggested for the round
// before. With a total of 10000 the first build pays 0 and sends 10000; a suggestion of 800 makes
// the second pay 800 and send 9200, and that one is returned if its own suggestion is 800 or less.
common::Result<HeldSelfSend> prepare_held_self_send(const rpcclient::Client& client, const WalletRef& wallet,
                                                    std::span<const OwnedOutput> selected,
                                                    std::uint64_t max_auto_fee, double safety,
                                                    const WalletBuilds& builds, std::uint64_t median_fee = 0) {
  if (selected.size() < 2) return common::fail("need at least two outputs for preparation");
  auto config = load_ring_wallet(wallet.dir / kWalletFileName, wallet.options);
  if (!config) return common::fail(std::move(config.error()));

  // The sum is checked for overflow because the fee guard and the amount sent below both subtract
  // from or compare with this total.
  AmountSum sum;
  for (const auto& output : selected) sum.add(output.amount);
  auto summed = sum.total("selected outputs");
  if (!summed) return common::fail(std::move(summed.error()));
  const std::uint64_t total = *summed;
  if (total == 0) return common::fail("selected outputs sum to zero");

  std::uint64_t trial_fee = 0;
  // The attempt limit is tested before the fee guard, so once the builds are used up the error is
  // about convergence even if the last suggestion also exceeds the total.
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kMaxFeeAttempts) return common::fail("unable to converge auto-fee for preparation");
    // Keeps `total - trial_fee` below from wrapping or reaching zero. The first round passes
    // because the total is known to be above zero.
    if (trial_fee >= total) {
      return common::fail("selected outputs total {} is too small for fee {}", total, trial_fee);
    }
    const TransferOrder order{
        .to_address = config->address, .amount = total - trial_fee, .fee = trial_fee, .memo = {}, .selected = selected};
    // `priced` lives inside the loop body, so the hold of a build that is not returned ends before
    // the next round builds from the same outputs.
    auto priced = build_and_estimate(client, builds, wallet, order, safety);
    if (!priced) return common::fail(std::move(priced.error()));

    PreparationPlan plan{.selected_input_count = static_cast<int>(selected.size()),
                         .selected_amount = total,
                         .estimated_fee = trial_fee,
                         .estimated_output = total - trial_fee,
                         .vweight = priced->estimate.vweight,
                         .policy_max_vweight = priced->estimate.policy_max_vweight,
                         .selection_hint = std::string(kPreparationSelectionHint),
                         .vweight_reason = priced->estimate.vweight_reason};
    // A policy maximum of 0 switches this check off. Going over it ends the whole call instead of
    // trying another fee, since the inputs stay the same in every round.
    if (plan.policy_max_vweight > 0 && plan.vweight > plan.policy_max_vweight) {
      const PolicyVWeight refused{.vweight = plan.vweight, .max = plan.policy_max_vweight, .inputs = selected.size()};
      return std::unexpected(policy_vweight_too_high(refused, VWeightWording::with_strategy, kPreparationSelectionHint));
    }
    auto suggested = checked_auto_fee(client, priced->estimate, safety, max_auto_fee, median_fee);
    if (!suggested) return common::fail(std::move(suggested.error()));
    // The zero-fee build serves only to get a first suggestion and is never returned. A fee above
    // the suggestion is accepted as it stands: paying 800 when 790 is suggested ends the loop, so
    // a falling suggestion does not cause another build.
    if (trial_fee > 0 && trial_fee >= *suggested) {
      return HeldSelfSend{std::move(priced->hold), {std::move(priced->tx), priced->txid, std::move(plan)}};
    }
    trial_fee = *suggested;
  }
}

// Lower is better. With fee 800, 2 inputs and aim 5000, an output of 9000 scores 800 + 2000 + 500
// = 3300. An output of 4000 scores 800 + 2000 + 1000 = 3800 with a target, but 2800 without one.
// The additions saturate so that a huge miss cannot wrap round to a winning score.
std::uint64_t plan_score(const PreparationPlan& plan, std::uint64_t aim, bool target_given) {
  std::uint64_t score = saturating_add(plan.estimated_fee, kScorePerInput * static_cast<std::uint64_t>(
                                                                               plan.selected_input_count));
  if (plan.estimated_output > aim) score = saturating_add(score, (plan.estimated_output - aim) / 8);
  if (target_given && plan.estimated_output < aim) score = saturating_add(score, aim - plan.estimated_output);
  return score;
}

common::Result<std::vector<OwnedOutput>> read_spendable_outputs(const WalletRef& wallet) {
  auto opened = open_ring_sqlite(wallet.dir, wallet.options);
  if (!opened) return common::fail(std::move(opened.error()));
  return opened->store->list_spendable();
}

}  // namespace

void write_json(common::JsonWriter& w, const PreparationPlan& p) {
  w.begin_object()
      .field_omitempty("selected_input_count", p.selected_input_count)
      .field_omitempty("selected_amount", p.selected_amount)
      .field_omitempty("estimated_fee", p.estimated_fee)
      .field_omitempty("estimated_output", p.estimated_output)
      .field_omitempty("vweight", p.vweight)
      .field_omitempty("policy_max_vweight", p.policy_max_vweight)
      .field_omitempty("selection_hint", p.selection_hint)
      .field_omitempty("vweight_reason", p.vweight_reason)
      .end_object();
}

common::Result<PreparedSelfSend> prepare_selected_self_send_rpc(const rpcclient::Client* client,
                                                                const WalletRef& wallet,
                                                                std::span<const OwnedOutput> selected,
                                                                std::uint64_t max_auto_fee, bool keep_frozen,
                                                                double safety, const WalletBuilds& builds) {
  if (client == nullptr) return common::fail("nil rpc client");
  auto held = prepare_held_self_send(*client, wallet, selected, max_auto_fee, safety, builds);
  if (!held) return common::fail(std::move(held.error()));
  // Without this the hold ends when `held` is destroyed on return, and the caller gets a
  // transaction whose inputs are no longer frozen.
  if (keep_frozen) held->hold.hand_on();
  return std::move(held->prepared);
}

common::Result<PreparedSelfSend> plan_auto_preparation_rpc(const rpcclient::Client* client, const WalletRef& wallet,
                                                           std::uint64_t target, std::uint64_t max_auto_fee,
                                                           int max_inputs, int rotation, double safety,
                                                           const WalletBuilds& builds, std::uint64_t median_fee) {
  // The wallet is read before the client is checked, so a wallet error or too few outputs is
  // reported even when the client is null.
  auto spendable = read_spendable_outputs(wallet);
  if (!spendable) return common::fail(std::move(spendable.error()));
  if (spendable->size() < 2) return common::fail("not enough spendable outputs for preparation");
  if (client == nullptr) return common::fail("nil rpc client");
  // Zero and negative values take the default. A value of 1 stays 1 and gives the input loop below
  // nothing to try, so the call ends with the no-batch error.
  if (max_inputs <= 0) max_inputs = kDefaultMaxInputs;
  max_inputs = std::min(max_inputs, kMaxMaxInputs);

  auto targets = preparation_candidate_targets(*spendable, target, max_inputs);
  // The helper returns no aims when the target is 0. This fallback is also the one way an aim of
  // zero can reach the loop, which skips it.
  if (targets.empty()) targets.push_back(spendable->front().amount);

  std::optional<HeldSelfSend> best;
  std::uint64_t best_score = 0;
  std::set<std::uint64_t> tried;
  for (const std::uint64_t aim : targets) {
    if (aim == 0 || !tried.insert(aim).second) continue;
    std::optional<HeldSelfSend> candidate;
    // Allows more inputs step by step and stops at the first batch that converges. A failed build
    // drops its error and moves on to the next size, so one bad batch does not end the planning.
    for (int k = 2; k <= max_inputs && !candidate; ++k) {
      const auto chosen = choose_targeted_preparation_outputs(*spendable, aim, k, rotation);
      if (chosen.size() < 2) continue;
      if (auto held = prepare_held_self_send(*client, wallet, chosen, max_auto_fee, safety, builds, median_fee)) {
        candidate = std::move(*held);
      }
    }
    if (!candidate) continue;
    // The distance is measured from this candidate's own aim, not from the caller's target, so
    // scores compare how well each batch met the size it was tried for.
    const std::uint64_t score = plan_score(candidate->prepared.plan, aim, target > 0);
    // On a full tie, score and output alike, the earlier candidate stays.
    const bool wins = !best || score < best_score ||
                      (score == best_score &&
                       candidate->prepared.plan.estimated_output > best->prepared.plan.estimated_output);
    // Replacing the best ends its hold; a losing candidate's hold ends with it.
    if (wins) {
      best = std::move(candidate);
      best_score = score;
    }
  }
  if (!best) return common::fail("no preparation batch fits current policy");
  // Must come before the return: `best` is destroyed there, and a hold not handed on would free
  // the winner's inputs.
  best->hold.hand_on();
  return std::move(best->prepared);
}

common::Result<PreparationPlan> can_prepare_wallet_rpc(const rpcclient::Client* client, const WalletRef& wallet,
                                                       std::uint64_t target, std::uint64_t max_auto_fee,
                                                       int max_inputs, double safety, const WalletBuilds& builds,
                                                       std::uint64_t median_fee) {
  auto prepared =
      plan_auto_preparation_rpc(client, wallet, target, max_auto_fee, max_inputs, 0, safety, builds, median_fee);
  // The planner has already handed on its hold, so nothing frees the winner's inputs automatically
  // and they are released by txid. The result of that release is discarded, so the plan is
  // returned either way.
  if (!prepared) return common::fail(std::move(prepared.error()));
  (void)builds.release(wallet, prepared->txid);
  return std::move(prepared->plan);
}

}  // namespace tarvel::wallet
