/*
 * Turns a transfer request into a preview of its fee and of whether it could be sent, without
 * building the transfer. transfer_quote scans the request's outputs, narrows the owned ones to
 * those a proof can spend, prices the transfer on them and gathers the results in Figures for
 * run_preflight. Two kinds of failure are kept apart: a scan or pricing fault returns an error and
 * no answer, while a failed check still yields the full answer, with can_send false and a reason.
 * Nothing is kept between calls.
 */
#include "tarvel/companion/transfer_quote.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarvel/companion/fee_rule.h"
#include "tarvel/companion/limits.h"
#include "tarvel/companion/output_hygiene.h"
#include "tarvel/companion/output_records.h"
#include "tarvel/companion/output_scan.h"
#include "tarvel/companion/scan_report.h"
#include "tarvel/wallet/fee/fee_texts.h"

namespace tarvel::companion {
namespace {

using wallet::OwnedOutput;

// A warning leaves can_send as it is, and both texts can be present at once, as when the weight
// lies above both caps.
struct Preflight {
  bool can_send = false;
  std::optional<std::string> error{};    // the last failing check's text
  std::optional<std::string> warning{};  // the soft weight cap's
};

// What the checks need besides the fee quote, reduced to totals and counts. transferable, largest
// and candidates describe the proof-spendable outputs only, not everything the wallet owns.
struct Figures {
  std::uint64_t amount = 0;
  std::size_t memo_bytes = 0;
  std::uint64_t total_outs = 0;
  std::size_t canonical_ring_outputs = 0;
  std::uint64_t transferable = 0;
  std::uint64_t largest = 0;
  std::size_t candidates = 0;
  std::uint64_t fee_cap = 0;
};

Preflight run_preflight(const Figures& f, const ClientFeeQuote& quote) {
  // The checks below can only turn this to false. failed replaces the text each time, so the order
  // of the checks ranks the messages: with an amount of 0 and too small a balance, the balance
  // message is the one that remains, not "amount required".
  Preflight outcome{.can_send = f.transferable >= quote.need && f.largest >= quote.need && f.amount != 0 &&
                                !quote.exceeds_max_auto_fee};
  const auto failed = [&](std::string text) {
    outcome.can_send = false;
    outcome.error = std::move(text);
  };
  if (f.amount == 0) failed("amount required");
  if (f.memo_bytes > kMemoMaxBytes) failed(fmt::format("memo exceeds {} bytes", kMemoMaxBytes));
  // total_outs is the figure the request states, whereas the canonical count is taken from the
  // outputs it carries, so either can fall short alone. If both do, the second text stands.
  if (f.total_outs < kPublicRingFloor) {
    failed(fmt::format("not enough public ring outputs yet: need at least {}, have {}", kPublicRingFloor, f.total_outs));
  }
  if (f.canonical_ring_outputs < kPublicRingFloor) {
    failed(fmt::format("not enough canonical q28 ring outputs for transfer proof: need at least {}, have {}",
                       kPublicRingFloor, f.canonical_ring_outputs));
  }
  if (quote.exceeds_max_auto_fee) {
    failed(fmt::format("relay-feerate-aligned fee {} exceeds max_auto_fee {}", quote.estimated_fee, f.fee_cap));
  }
  // A cap of 0 in the quote switches its check off, here and for the hard cap below, and a weight
  // equal to a cap still passes.
  if (quote.policy_soft_vweight != 0 && quote.policy_soft_vweight < quote.vweight) {
    outcome.warning = fmt::format(
        "high-weight transfer: vweight={} exceeds soft cap {}; allowed below hard cap {}; fee is charged by actual "
        "vweight",
        quote.vweight, kSoftTxVWeight, kHardTxVWeight);
  }
  if (quote.policy_max_vweight != 0 && quote.policy_max_vweight < quote.vweight) {
    const wallet::PolicyVWeight refused{.vweight = quote.vweight, .max = kHardTxVWeight, .inputs = quote.input_count};
    failed(wallet::policy_vweight_too_high(refused, wallet::VWeightWording::hard_max).message());
  }
  // Two shortages told apart, because one output has to cover the need by itself. With outputs of
  // 70 and 60 and a need of 120, the sum of 130 passes the first test, but the largest, 70, fails
  // the second, and the single-output message is given.
  if (f.transferable < quote.need) {
    failed(fmt::format("insufficient local balance: need={} have={}", quote.need, f.transferable));
  } else if (f.largest < quote.need) {
    failed(fmt::format(
        "insufficient single proof-spendable output: need={} max_single_output={} proof_spendable_balance={} "
        "proof_spendable_outputs={}",
        quote.need, f.largest, f.transferable, f.candidates));
  }
  return outcome;
}

std::string selection_hint(const ClientFeeQuote& quote) {
  // Explains the fee but computes none: the figures come from the quote and the shape constants,
  // so a change to the fee formula must be repeated in this wording.
  return fmt::format(
      "fee = max(shape {}, relay_floor {}); shape = base {} + inputs {}\u00d7{} + outputs {}\u00d7{} + memo {}\u00d7{}",
      quote.dynamic_shape_fee, quote.relay_floor_fee, kShapeBase, quote.input_count, kShapePerInput,
      quote.output_count, kShapePerOutput, quote.memo_bytes, kShapePerMemoByte);
}

}  // namespace

common::Result<Answer> transfer_quote(const ClientTransferRequest& request) {
  auto scan = scan_client_outputs(request.scan, sender_address(request));
  if (!scan) return std::unexpected(std::move(scan.error()));
  // Refers into scan, which therefore has to stay alive and unmoved until the answer is complete.
  const std::vector<OwnedOutput>& owned = scan->owned;
  const std::vector<OwnedOutput> candidates = proof_spendable_outputs(owned);
  auto quote = single_input_fee_quote(candidates, request.amount, request.max_auto_fee, request.memo);
  if (!quote) return std::unexpected(std::move(quote.error()));

  const Figures figures{.amount = request.amount,
                        .memo_bytes = request.memo.size(),
                        .total_outs = request.scan.total_outs,
                        .canonical_ring_outputs = canonical_ring_output_count(request.scan.outputs),
                        .transferable = total_amount(candidates),
                        .largest = max_output_amount(candidates),
                        .candidates = candidates.size(),
                        .fee_cap = request.max_auto_fee};
  const Preflight preflight = run_preflight(figures, *quote);
  const std::uint64_t decrypted_balance = total_amount(owned);

  // Some figures appear under several names and must stay equal: have, balance_available and
  // transferable_balance; need and estimated_total; policy_max_vweight and policy_hard_vweight.
  // total_decrypted_balance is summed over the owned outputs instead, including those that are no
  // candidates.
  Answer answer{
      {"client_side", true},
      {"can_send", preflight.can_send},
      {"have", figures.transferable},
      {"balance_available", figures.transferable},
      {"transferable_balance", figures.transferable},
      {"max_single_spendable_output", figures.largest},
      {"total_decrypted_balance", decrypted_balance},
      {"legacy_or_noncanonical_balance", excess_over(decrypted_balance, figures.transferable)},
      {"legacy_or_noncanonical_outputs", excess_over(owned.size(), candidates.size())},
      {"legacy_hygiene_analysis", nested_json(hygiene_analysis_answer(analyze_output_hygiene(owned)))},
      {"need", quote->need},
      {"estimated_total", quote->need},
      {"estimated_fee", quote->estimated_fee},
      {"amount", request.amount},
      {"input_count", quote->input_count},
      {"output_count", quote->output_count},
      {"memo_bytes", quote->memo_bytes},
      {"memo_max_bytes", kMemoMaxBytes},
      {"vweight", quote->vweight},
      {"policy_soft_vweight", quote->policy_soft_vweight},
      {"policy_max_vweight", quote->policy_max_vweight},
      {"policy_hard_vweight", quote->policy_max_vweight},
      {"base_weight", quote->base_weight},
      {"ring_cost", quote->ring_cost},
      {"output_cost", quote->output_cost},
      {"memo_cost", quote->memo_cost},
      {"relay_floor_fee", quote->relay_floor_fee},
      {"dynamic_shape_fee", quote->dynamic_shape_fee},
      {"node_min_relay_feerate", quote->node_min_relay_fee_rate},
      {"relay_fee_safety", kRelayFeeSafety},
      {"relay_feerate_marker", "TARVEL_CLIENT_RELAY_FEERATE_FLOOR=1"},
      {"fee_policy", "dynamic-v2-relay-floor"},
      {"fee_base_atomic", kShapeBase},
      {"fee_per_input_atomic", kShapePerInput},
      {"fee_per_output_atomic", kShapePerOutput},
      {"fee_per_memo_byte_atomic", kShapePerMemoByte},
      {"dynamic_fee_policy", true},
      {"dynamic_fee_marker", "TARVEL_DYNAMIC_FEE_POLICY=1"},
      {"spendable_outputs", candidates.size()},
      {"decrypted_outputs", owned.size()},
      {"canonical_ring_outputs", figures.canonical_ring_outputs},
      {"canonical_ring_filter", "buildfix14bm"},
      {"proof_spendable_filter", "buildfix14cj-mainnet-envelope-commitment-hygiene"},
      {"selection_hint", selection_hint(*quote)},
      {"vweight_reason",
       "client-side relay-feerate estimate = serialized base + Murok v3 verifier cost × cost_to_weight; exact fee is "
       "recomputed after local build before raw_tx_hex is broadcast"},
      {"vweight_policy", "soft=8000000 warning only; hard=25000000 node rejection; fee charged by actual vweight relay floor"},
      {"vweight_policy_marker", "TARVEL_VWEIGHT_SOFT_8M_HARD_25M=1"},
      {"mainnet_balance_freeze_sync_marker", "TARVEL_MAINNET_BALANCE_FREEZE_SYNC_CK=1"},
      {"single_input_quote_guard_marker", "TARVEL_SINGLE_INPUT_QUOTE_GUARD_CK=1"},
      {"removed_crypto_trace_purge_marker", "TARVEL_REMOVED_CRYPTO_TRACE_PURGE_CL=1"},
      {"client_transfer_policy_gate_marker", "TARVEL_CLIENT_TRANSFER_POLICY_GATE_CM=1"},
      {"transfer_intent_preapproval_marker", "TARVEL_TRANSFER_INTENT_PREAPPROVAL_CM=1"},
      {"payment_intent_address_pool_required_marker", "TARVEL_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1"},
      {"payment_credit_global_output_unique_marker", "TARVEL_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE_CM=1"},
      {"scanner_amount_source_tag_marker", "TARVEL_SCANNER_AMOUNT_SOURCE_TAG_CM=1"},
      {"status_title", "Client-side preview"},
      {"status_detail",
       "Quote computed by local loopback scanner/signer companion using dynamic fee policy. VPS received no "
       "mnemonic/scanner/spend key."},
  };
  add_canonical_runtime_members(answer);
  // Carries whichever check failed last, so despite its key the text may concern the balance, the
  // memo or the ring size.
  if (preflight.error) answer.insert({"policy_vweight_error", *preflight.error});
  if (preflight.warning) {
    answer.insert({{"high_weight_transfer", true}, {"policy_vweight_warning", *preflight.warning}});
  }
  if (!request.memo.empty()) answer.insert({"memo_dropped", true});
  return answer;
}

}  // namespace tarvel::companion
