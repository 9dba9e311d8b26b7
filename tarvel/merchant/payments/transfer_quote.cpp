/*
 * Prices a transfer before it is sent and explains what stands in its way. A request's fee
 * settings are settled first, the wallet is synced, and its figures, the node's fee estimate and
 * recent fee statistics are gathered into one quote. A trial build of the transaction then sends
 * that quote down one of two paths, for a refusal or a success, and both may attach a preparation
 * plan when weight is the block. Each path ends by applying a possible note and deriving the
 * status, which must come last because it reads the fields filled before it. Bad input and a
 * failed sync are errors, while a refused trial comes back as a quote carrying its reason.
 */
#include "tarvel/merchant/payments/transfer_quote.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/strings.h"
#include "tarvel/merchant/payments/preparation_recovery.h"
#include "tarvel/merchant/payments/preparation_running.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/builder/selection.h"
#include "tarvel/wallet/fee/auto_fee.h"
#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/fee/send_quote.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {
namespace {

// Both trial paths store this text. A non-empty policy_vweight_error is what apply_quote_status
// takes for a weight block, and what makes quote_built_trial refuse to send.
constexpr std::string_view kPolicyVWeightError = "policy_vweight: tx vweight exceeds hard cap";

using wallet::saturating_add;

// Multiplies without wrapping: the limit is divided by `a` first, so an overflow is seen before it
// happens, and the zero test keeps that division valid. With a = 2^63 and factor = 2 the quotient
// is 1, 2 is greater, and the maximum is returned where plain multiplication would give 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t factor) {
  return a != 0 && factor > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                          : a * factor;
}

// A finding that replaces the quote's reason: its text and what it means for the status.
struct QuoteNote {
  std::string text;
  // The memo note leaves this at none, so its status is picked by the ordinary tests in
  // apply_quote_status.
  QuoteObstacle obstacle = QuoteObstacle::none;
};

// Plans the preparation that would let the blocked transfer through, from the weight refusal that
// blocked it; a planning error leaves the quote without a plan.
void plan_preparation(const Service& service, const wallet::WalletRef& ref, TransferQuote& quote,
                      const wallet::PolicyVWeight& refused) {
  const int target = preparation_stage_size(refused);
  auto plan = wallet::can_prepare_wallet_rpc(&service.rpc(), ref, quote.amount, quote.max_auto_fee, target, 1.0,
                                             service.wallet_builds());
  if (!plan) return;
  quote.auto_preparation_possible = true;
  quote.auto_preparation_auto_send = true;
  quote.estimated_preparation_fee = plan->estimated_fee;
  // A transfer fee of 300, a preparation fee of 200 and an amount of 10000 give a workflow fee of
  // 500 and a workflow total of 10500.
  quote.estimated_workflow_fee = saturating_add(quote.estimated_fee, plan->estimated_fee);
  quote.estimated_workflow_total = saturating_add(quote.estimated_workflow_fee, quote.amount);
  // The cap applies to the preparation and to the transfer separately, so together they may cost
  // twice as much: a max_auto_fee of 500 gives 500 here and 1000 for the workflow. The product
  // saturates, so a huge cap cannot wrap round to a small one.
  quote.max_preparation_fee = quote.max_auto_fee;
  quote.max_workflow_fee = saturating_mul(quote.max_auto_fee, 2);
  // Takes back what quote_built_trial may have set, since a higher fee does not lift a weight
  // limit.
  quote.high_fee_override_possible = false;
  quote.fee_may_shrink_after_preparation = true;
  quote.auto_preparation_detail = fmt::format(
      "用戶確認後，系統會先提交整理交易（整理費預估 {}，上限 {}），整理確認後自動刷新 quote 並自動重試/發送原始轉賬；正式"
      "轉賬 fee 仍受 max-auto-fee={} 限制，兩筆費用預估合計 {}。",
      tvl_value_string(plan->estimated_fee), tvl_value_string(quote.max_auto_fee),
      tvl_value_string(quote.max_auto_fee), tvl_value_string(quote.estimated_workflow_fee));
  // The plan is moved out last because the lines above still read its estimated_fee.
  quote.auto_preparation_plan = std::move(*plan);
}

// The quote as it stands, with its status; a note (a memo too long, a running preparation)
// replaces its reason and withdraws any preparation plan.
TransferQuote finish(TransferQuote quote, const std::optional<QuoteNote>& note) {
  if (note) {
    quote.auto_preparation_possible = false;
    quote.auto_preparation_detail.clear();
    quote.blocking_reason = note->text;
    quote.raw_error = note->text;
    quote.blocking_policy_vweight.reset();
    quote.obstacle = note->obstacle;
  }
  // Runs after the note is applied, since the obstacle and the reason set above decide the status
  // and its detail.
  apply_quote_status(quote);
  return quote;
}

// The trial build failed with `error`.
TransferQuote quote_failed_trial(const Service& service, const wallet::WalletRef& ref, TransferQuote quote,
                                 const std::optional<rpcclient::EstimateFeeResult>& estimate,
                                 const common::Error& refusal, const std::optional<QuoteNote>& note) {
  // The refusal's own text is the default reason; the checks below add to it or replace it for the
  // kinds of refusal they recognise.
  quote.raw_error = refusal.message();
  quote.blocking_reason = refusal.message();
  if (refusal.is(wallet::kNoSpendableOutputsError)) quote.obstacle = QuoteObstacle::no_spendable_outputs;
  if (const wallet::FundsShortfall* shortfall = refusal.value_of(wallet::kInsufficientFundsError)) {
    // A shortfall counts as a fee anomaly only when the node's rates look inflated and the need is
    // more than ten times the amount: for an amount of 1000, a need of 10001 qualifies and 10000
    // does not. If ten times the amount overflows, the product becomes the maximum, which no need
    // can exceed, so the case is treated as an ordinary shortfall.
    if (estimate && wallet::empty_pool_rates_inflated(*estimate) && shortfall->have < shortfall->need &&
        shortfall->need > saturating_mul(quote.amount, 10)) {
      // The need is not copied in this case because it rests on the unrealistic rates. The warning
      // leads apply_quote_status to its fee_anomaly branch unless an earlier branch applies.
      quote.fee_warning = "auto-fee anomaly: raw estimatefee is temporarily unrealistic; fallback quote will be retried";
      quote.blocking_reason = "fee quote anomaly: raw estimatefee is temporarily unrealistic; please retry preview";
      quote.raw_error = quote.blocking_reason;
    } else {
      quote.need = shortfall->need;
      quote.have = shortfall->have;
    }
  }
  // The refusal carries the fee that broke the cap, so the quote can still show a price. With an
  // amount of 1000 and a fee of 60, the total and the need both become 1060.
  if (const auto exceeded = wallet::auto_fee_exceeded_of(refusal)) {
    quote.raw_estimated_fee = exceeded->fee;
    quote.estimated_fee = exceeded->fee;
    quote.estimated_total = saturating_add(quote.amount, exceeded->fee);
    quote.need = quote.estimated_total;
  }
  if (const auto weight = wallet::policy_vweight_of(refusal)) {
    quote.vweight = weight->vweight;
    quote.policy_max_vweight = weight->max;
    // The count is clamped before the cast, so a value beyond the signed range cannot turn
    // negative; apply_quote_status leaves the count out of its text when it is below 1.
    quote.input_count = static_cast<std::int64_t>(std::min<std::uint64_t>(weight->inputs, INT64_MAX));
    quote.policy_vweight_error = kPolicyVWeightError;
    quote.blocking_policy_vweight = *weight;
    // Kept after the fee block above, because planning adds quote.estimated_fee to the
    // preparation's fee.
    plan_preparation(service, ref, quote, *weight);
  }
  // The note is passed on unconditionally, unlike in quote_built_trial: a refused trial has
  // nothing that could be sent now.
  return finish(std::move(quote), note);
}

// The trial build succeeded.
TransferQuote quote_built_trial(const Service& service, const wallet::WalletRef& ref, TransferQuote quote,
                                const std::optional<rpcclient::EstimateFeeResult>& estimate,
                                const wallet::RingSendQuote& trial, const std::optional<QuoteNote>& note) {
  // Keeps the trial's own figure even when a fallback fee replaces it in estimated_fee below.
  quote.raw_estimated_fee = trial.estimated_fee;
  quote.input_count = trial.input_count;
  quote.output_count = trial.output_count;
  quote.ring_size = trial.ring_size;
  quote.base_weight = trial.base_weight;
  quote.ring_cost = trial.ring_cost;
  quote.cost_to_weight = trial.cost_to_weight;
  quote.selection_hint = trial.selection_hint;
  quote.vweight_reason = trial.vweight_reason;
  std::uint64_t fee = trial.estimated_fee;
  // Only an automatic fee is checked, and only when the node gave an estimate to check it against;
  // otherwise the trial's fee stands. Without recent fee statistics the median is passed as 0.
  if (quote.fee_mode == "auto" && estimate) {
    const auto checked = wallet::sane_suggested_auto_fee(
        fee, trial.vweight, quote.recent_normal_fee ? quote.recent_normal_fee->median_fee : 0, quote.fee_safety,
        *estimate);
    if (checked.applied) {
      quote.fee_fallback_applied = true;
      quote.fee_fallback_fee = checked.fallback;
      quote.fee_warning = checked.warning;
      fee = checked.fallback;
    }
  }
  quote.estimated_fee = fee;
  quote.estimated_total = saturating_add(quote.amount, fee);
  quote.vweight = trial.vweight;
  // These defaults hold when the node gave no estimate; otherwise its own cap replaces them
  // further down.
  quote.policy_max_vweight = kDefaultHardVWeight;
  quote.policy_hard_vweight = kDefaultHardVWeight;
  // Six inputs are enough to set this and five are not, unless the weight is above half the cap.
  // The line must stay before the node's cap is read: a reported cap of 0 would make any non-zero
  // weight pass the second test.
  quote.fee_may_shrink_after_preparation = quote.input_count > 5 || quote.vweight > quote.policy_max_vweight / 2;
  quote.policy_soft_vweight = kSoftVWeight;
  quote.vweight_policy = "soft=8000000 warning only; hard=25000000 node rejection; fee charged by actual vweight relay floor";
  // Passing the soft cap only adds a warning; can_send does not depend on it.
  if (quote.vweight > kSoftVWeight) {
    quote.high_weight_transfer = true;
    quote.policy_vweight_warning = fmt::format(
        "high-weight transfer: vweight={} exceeds soft cap {}; allowed below hard cap {}; fee is charged by actual "
        "vweight",
        quote.vweight, kSoftVWeight, kDefaultHardVWeight);
  }
  quote.high_fee_override_possible = quote.estimated_fee > 0;
  if (estimate) {
    // The node's own cap, also when it reports none (0): then no weight is refused.
    quote.policy_max_vweight = estimate->ring_policy.max_tx_vweight;
    quote.policy_hard_vweight = estimate->ring_policy.max_tx_vweight;
    if (quote.policy_max_vweight > 0 && quote.vweight > quote.policy_max_vweight) {
      quote.policy_vweight_error = kPolicyVWeightError;
    }
  }
  quote.need = quote.estimated_total;
  quote.have = quote.balance_available;
  // A max_auto_fee of 0 means no cap here. The fee compared is the one left after a possible
  // fallback, not the trial's raw figure.
  const bool fee_over_cap = quote.max_auto_fee > 0 && fee > quote.max_auto_fee;
  // All three conditions must hold. With an amount of 1000 and a fee of 60, a balance of exactly
  // 1060 is enough, but a cap of 50 still blocks the transfer however large the balance is.
  quote.can_send = quote.have >= quote.need && !fee_over_cap && quote.policy_vweight_error.empty();
  // The first matching reason wins, so an overweight transfer that also breaks the fee cap or
  // lacks funds is reported as overweight, and only that case gets a preparation plan.
  if (!quote.policy_vweight_error.empty()) {
    quote.blocking_reason = fmt::format("{} (vweight={} max={})", quote.policy_vweight_error, quote.vweight,
                                        quote.policy_max_vweight);
    quote.raw_error = quote.policy_vweight_error;
    quote.blocking_policy_vweight = wallet::PolicyVWeight{.vweight = quote.vweight, .max = quote.policy_max_vweight};
    // A negative input count is raised to 0 before the cast, since -1 would become the largest
    // unsigned value.
    plan_preparation(service, ref, quote,
                     {.vweight = quote.vweight,
                      .max = quote.policy_max_vweight,
                      .inputs = static_cast<std::uint64_t>(std::max<std::int64_t>(quote.input_count, 0))});
  } else if (fee_over_cap) {
    quote.blocking_reason = wallet::auto_fee_exceeds_cap(fee, quote.max_auto_fee).message();
    quote.raw_error = quote.blocking_reason;
  } else if (!quote.can_send) {
    quote.blocking_reason = fmt::format("insufficient funds: need={} have={}", quote.need, quote.have);
  }
  // A transfer that can go now goes, whatever else the wallet is busy with.
  const bool noted = !quote.can_send && note;
  return finish(std::move(quote), noted ? note : std::nullopt);
}

}  // namespace

// Settles the fee settings, with the request going before the configuration. The mode is trimmed
// and lowered because later code compares it with "auto" exactly: " AUTO " becomes "auto", and a
// blank mode does too. A max_auto_fee of 0 in the request selects the configured cap, so a request
// cannot switch the cap off by sending 0.
EffectiveFees effective_fees(const Config& config, const TransferRequest& request) {
  EffectiveFees fees;
  fees.mode = common::to_lower(common::trim_space(request.fee_mode));
  if (fees.mode.empty()) fees.mode = "auto";
  fees.safety = request.fee_safety > 0 ? request.fee_safety : config.default_fee_safety;
  fees.max_auto_fee = request.max_auto_fee != 0 ? request.max_auto_fee : config.default_max_auto_fee;
  return fees;
}

common::Result<TransferQuote> quote_transfer(const Service& service, const TransferRequest& request) {
  auto wallet = must_merchant_wallet(service, request.merchant_id, request.wallet_id);
  if (!wallet) return std::unexpected(wallet.error());
  auto quote = quote_wallet_transfer(service, *wallet, request);
  // Only the error for a held database is reworded, with the wallet and the operation named; other
  // errors pass through unchanged.
  if (!quote && quote.error().is(wallet::kDatabaseHeldError)) {
    return common::fail(held_wallet_answer(service, wallet->id, "quote", quote.error()));
  }
  return quote;
}

common::Result<TransferQuote> quote_wallet_transfer(const Service& service, const WalletRecord& wallet,
                                                    const TransferRequest& request) {
  // The cheap checks come first, so a blank address or a zero amount fails before the wallet is
  // synced.
  if (common::trim_space(request.to_address).empty()) return common::fail("to_address required");
  if (request.amount == 0) return common::fail("amount required");
  const EffectiveFees fees = effective_fees(service.config(), request);
  // The balance and output counts below come from this sync, so its failure ends the call with an
  // error instead of a quote built on figures it did not confirm.
  WalletSyncOutcome synced = sync_wallet_record(service, &wallet, true);
  if (!synced.result) return std::unexpected(synced.result.error());
  const wallet::WalletRef ref = service.wallet_ref(wallet);

  TransferQuote quote;
  quote.wallet_id = wallet.id;
  quote.balance_available = status_amount(synced.status, "balance");
  quote.spendable_outputs = status_count(synced.status, "spendable_outputs");
  quote.pending_outgoing = status_count(synced.status, "pending_outgoing");
  quote.frozen_outputs = status_count(synced.status, "frozen_outputs");
  // Moved only after the four reads above, which need the status intact.
  quote.wallet_status = std::move(synced.status);
  quote.to_address = std::string(request.to_address);
  quote.amount = request.amount;
  quote.fee_mode = fees.mode;
  quote.manual_fee = request.manual_fee;
  quote.fee_safety = fees.safety;
  quote.max_auto_fee = fees.max_auto_fee;
  quote.memo = std::string(request.memo);
  // The limit is in bytes, not characters: ten Chinese characters of three UTF-8 bytes each count
  // as 30.
  quote.memo_bytes = static_cast<std::int64_t>(request.memo.size());
  quote.memo_max_bytes = wallet::kMemoMaxBytes;
  quote.have = quote.balance_available;

  // An amount equal to kSplitChunk needs no split; only a larger one gets a plan.
  if (request.amount > kSplitChunk) {
    if (request.amount > quote.balance_available) {
      // No plan and no trial for an amount the wallet cannot cover.
      quote.need = request.amount;
      quote.blocking_reason = fmt::format("insufficient funds: need={} have={}", quote.need, quote.have);
      return finish(std::move(quote), std::nullopt);
    }
    // The split is only offered. The trial below still runs on the whole amount, so the quote also
    // tells whether a single transfer would pass.
    quote.split_payment_possible = true;
    quote.split_payment_plan = split_payment_chunks(request.amount);
  }

  // A node that gives no estimate does not stop the quote: the default weight caps then apply, and
  // the fallback and anomaly checks are skipped.
  std::optional<rpcclient::EstimateFeeResult> estimate;
  if (auto answered = service.rpc().estimate_fee()) estimate = std::move(*answered);
  // Copied rather than moved, because the trial paths below still read `estimate`.
  if (estimate) quote.estimatefee_raw = estimate;
  quote.recent_normal_fee = build_recent_fee_stats(service.store(), request.merchant_id);

  // Tested after the balance and fee data are in, so the quote still shows them, but before the
  // trial, which is skipped. A memo of exactly the maximum length passes.
  if (quote.memo_bytes > wallet::kMemoMaxBytes) {
    return finish(std::move(quote), QuoteNote{fmt::format("memo too long: {} bytes exceeds max {}", quote.memo_bytes,
                                                          wallet::kMemoMaxBytes)});
  }
  std::optional<QuoteNote> note;
  // An error from this lookup is treated like finding no preparation, so it does not fail the
  // quote. The note is only collected here: a refused trial always uses it, a built one only when
  // the transfer cannot be sent.
  if (auto running = recover_preparation_if_needed(service, request.merchant_id, wallet.id, ""); running && *running) {
    note = QuoteNote{running_preparation_note(service, **running), QuoteObstacle::running_preparation};
  }

  // In auto mode 0 is passed in place of the cap, and quote_built_trial compares the fee with
  // max_auto_fee itself, once a fallback has had its chance to replace it. In other modes the cap
  // goes into the trial.
  auto trial = wallet::quote_murok_native_from_wallet_rpc(
      &service.rpc(), ref, request.to_address, request.amount, fees.fixed_fee(request.manual_fee),
      fees.mode == "auto" ? 0 : fees.max_auto_fee, fees.safety, request.memo, service.wallet_builds());
  // A refusal still yields a successful Result, so callers must look at the quote's status and
  // reason and not only at whether an error came back.
  if (!trial) return quote_failed_trial(service, ref, std::move(quote), estimate, trial.error(), note);
  return quote_built_trial(service, ref, std::move(quote), estimate, *trial, note);
}

// Derives the three status fields from the rest of the quote; the first matching branch wins, so
// their order is part of the behaviour. A quote with one pending outgoing transfer and a weight
// error, for example, is shown as frozen_outputs, not as policy_blocked. Nothing but the status
// fields is written, so it can be run again after other fields change.
void apply_quote_status(TransferQuote& quote) {
  const auto set = [&](std::string_view code, std::string_view title, std::string detail) {
    quote.status_code = code;
    quote.status_title = title;
    quote.status_detail = std::move(detail);
  };
  const auto reason_or = [&](std::string_view fallback) {
    // The fixed text is used only when neither a blocking reason nor a raw error was recorded.
    return !quote.blocking_reason.empty() ? quote.blocking_reason
           : !quote.raw_error.empty()     ? quote.raw_error
                                          : std::string(fallback);
  };
  // May stand before the can_send test because quote_built_trial drops the running-preparation
  // note when the transfer can go now, so a sendable quote does not arrive here with this
  // obstacle.
  if (quote.obstacle == QuoteObstacle::running_preparation) {
    set("preparing", "準備中", reason_or("系統正在自動準備這筆轉賬；請等待背景流程確認，頁面會定時重算。"));
  } else if (quote.can_send) {
    set("sendable", "可發送",
        quote.input_count > 0 ? fmt::format("目前 quote 通過，可用 {} 個 inputs 組出這筆交易。", quote.input_count)
                              : std::string("目前 quote 通過，可以送出。"));
  } else if (quote.pending_outgoing > 0 || quote.frozen_outputs > 0) {
    set("frozen_outputs", "frozen outputs", "這顆 wallet 還有 pending 或 frozen inputs；等上一筆收斂並 refresh 後再送。");
  } else if (!quote.policy_vweight_error.empty()) {
    // An input count below 1 is taken as not known, and the sentence then gives the weight alone.
    std::string detail =
        quote.input_count < 1
            ? fmt::format("這不是餘額不足，而是交易 vweight={} 超過上限 {}。", quote.vweight, quote.policy_max_vweight)
            : fmt::format("這不是餘額不足，而是這筆交易用了 {} 個 inputs，導致 vweight={} 超過上限 {}。", quote.input_count,
                          quote.vweight, quote.policy_max_vweight);
    detail += " 提高手續費不能繞過 max vweight policy；要先把 inputs / vweight 降下來。";
    // A plan changes the wording and the title, but the code stays policy_blocked and can_send is
    // not touched, so a client has to read auto_preparation_possible to tell the two cases apart.
    if (quote.auto_preparation_possible && !quote.auto_preparation_detail.empty()) {
      detail += " 系統會先自動準備錢包結構，然後自動重試正式轉賬；完成後 final fee 通常也會下降。";
    }
    set("policy_blocked", quote.auto_preparation_possible ? "可發送（自動準備）" : "policy 擋下", std::move(detail));
  } else if (!quote.fee_warning.empty() || (quote.max_auto_fee > 0 && quote.estimated_fee > quote.max_auto_fee)) {
    // A recorded warning takes precedence over the cap message. Without one, a fee of 60 against a
    // cap of 50 is described with those two numbers.
    std::string detail = !quote.fee_warning.empty()
                             ? quote.fee_warning
                             : fmt::format("目前 auto-fee={} 已超過 max-auto-fee={}。", quote.estimated_fee, quote.max_auto_fee);
    if (quote.fee_may_shrink_after_preparation) {
      detail += " 你可以接受目前費用立即送出，或等待錢包結構自動優化後再送，以爭取更低 fee。";
    }
    set("fee_anomaly", "手續費異常", std::move(detail));
  } else if ((quote.balance_available > 0 && quote.spendable_outputs == 0) ||
             quote.obstacle == QuoteObstacle::no_spendable_outputs) {
    set("syncing", "同步中", "wallet 有餘額，但可花 outputs 尚未收斂完成；請等待 autosync / refresh。");
  } else {
    set("review_required", "暫不可發送", reason_or("請先查看 quote / fee diagnostics。"));
  }
}

// Writes the quote for clients under keys equal to the member names, so renaming a key changes the
// interface. The obstacle and blocking_policy_vweight are not written; clients see their effect
// through the status and reason fields.
void write_json(common::JsonWriter& w, const TransferQuote& q) {
  // Fields that must appear even when zero or false, such as can_send and the balance, use field.
  // The others are left out when empty, so a reader should take a missing need or have as 0.
  w.begin_object()
      .field("wallet_id", q.wallet_id)
      .field_omitempty("wallet_status", q.wallet_status)
      .field("to_address", q.to_address)
      .field("amount", q.amount)
      .field("fee_mode", q.fee_mode)
      .field_omitempty("manual_fee", q.manual_fee)
      .field("fee_safety", q.fee_safety)
      .field("max_auto_fee", q.max_auto_fee)
      .field("balance_available", q.balance_available)
      .field("spendable_outputs", q.spendable_outputs)
      .field("pending_outgoing", q.pending_outgoing)
      .field("frozen_outputs", q.frozen_outputs)
      .field_omitempty("memo", q.memo)
      .field("memo_bytes", q.memo_bytes)
      .field("memo_max_bytes", q.memo_max_bytes)
      .field_omitempty("estimated_fee", q.estimated_fee)
      .field_omitempty("estimated_total", q.estimated_total)
      .field_omitempty("vweight", q.vweight)
      .field_omitempty("policy_soft_vweight", q.policy_soft_vweight)
      .field_omitempty("policy_max_vweight", q.policy_max_vweight)
      .field_omitempty("policy_hard_vweight", q.policy_hard_vweight)
      .field_omitempty("policy_vweight_warning", q.policy_vweight_warning)
      .field_omitempty("high_weight_transfer", q.high_weight_transfer)
      .field_omitempty("vweight_policy", q.vweight_policy)
      .field_omitempty("policy_vweight_error", q.policy_vweight_error)
      .field_omitempty("need", q.need)
      .field_omitempty("have", q.have)
      .field("can_send", q.can_send)
      .field_omitempty("blocking_reason", q.blocking_reason)
      .field_omitempty("raw_error", q.raw_error)
      .field_omitempty("estimatefee_raw", q.estimatefee_raw)
      .field_omitempty("recent_normal_fee", q.recent_normal_fee)
      .field_omitempty("fee_warning", q.fee_warning)
      .field_omitempty("raw_estimated_fee", q.raw_estimated_fee)
      .field_omitempty("fee_fallback_fee", q.fee_fallback_fee)
      .field_omitempty("fee_fallback_applied", q.fee_fallback_applied)
      .field_omitempty("status_code", q.status_code)
      .field_omitempty("status_title", q.status_title)
      .field_omitempty("status_detail", q.status_detail)
      .field_omitempty("input_count", q.input_count)
      .field_omitempty("output_count", q.output_count)
      .field_omitempty("ring_size", q.ring_size)
      .field_omitempty("base_weight", q.base_weight)
      .field_omitempty("ring_cost", q.ring_cost)
      .field_omitempty("cost_to_weight", q.cost_to_weight)
      .field_omitempty("selection_hint", q.selection_hint)
      .field_omitempty("vweight_reason", q.vweight_reason)
      .field_omitempty("auto_preparation_possible", q.auto_preparation_possible)
      .field_omitempty("auto_preparation_detail", q.auto_preparation_detail)
      .field_omitempty("auto_preparation_plan", q.auto_preparation_plan)
      .field_omitempty("auto_preparation_auto_send", q.auto_preparation_auto_send)
      .field_omitempty("estimated_preparation_fee", q.estimated_preparation_fee)
      .field_omitempty("estimated_workflow_fee", q.estimated_workflow_fee)
      .field_omitempty("estimated_workflow_total", q.estimated_workflow_total)
      .field_omitempty("max_preparation_fee", q.max_preparation_fee)
      .field_omitempty("max_workflow_fee", q.max_workflow_fee)
      .field_omitempty("high_fee_override_possible", q.high_fee_override_possible)
      .field_omitempty("fee_may_shrink_after_preparation", q.fee_may_shrink_after_preparation)
      .field_omitempty("reauth_required", q.reauth_required)
      .field_omitempty("reauth_reason", q.reauth_reason)
      .field_omitempty("reauth_max_age_sec", q.reauth_max_age_sec)
      .field_omitempty("split_payment_possible", q.split_payment_possible)
      .field_omitempty("split_payment_plan", q.split_payment_plan)
      .end_object();
}

}  // namespace tarvel::merchant
