/*
 * Plans a self-send that merges some of a wallet's outputs, broadcasts it through the journal, and
 * records the transfer as waiting behind it. try_auto_preparation_stage does the planning and
 * sending and can serve any stage number; start_auto_preparation calls it for stage 1 and then
 * writes the job, the transfer row and the event in one transaction. The send comes first, so a
 * stage that fails leaves no record of a preparation. The selection skip travels through both:
 * conflicts push it forward, and the value reached is kept in the workflow.
 */
#include "tarvel/merchant/payments/preparation_stage.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/hex.h"
#include "tarvel/merchant/payments/fee_sanity.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::merchant {
namespace {

// Statistics that cannot be read give 0 instead of an error, so they do not stop the stage.
std::uint64_t median_fee_of(const Service& service, std::string_view merchant_id) {
  const auto stats = build_recent_fee_stats(service.store(), merchant_id);
  return stats ? stats->median_fee : 0;
}

// Doubles a fee but stops at the largest 64-bit value instead of wrapping round to a small cap:
// 5000000 gives 10000000, and anything above half the range gives the maximum.
std::uint64_t twice(std::uint64_t fee) {
  return fee > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : fee * 2;
}

// The planner's rotation is an int; a stored skip beyond it keeps rotating from the largest one.
int rotation_of(std::int64_t skip) {
  // Clamped while still 64 bits wide, since a plain cast could turn a large skip negative:
  // 2147483648 becomes 2147483647, and a negative skip becomes 0.
  return static_cast<int>(std::clamp<std::int64_t>(skip, 0, std::numeric_limits<int>::max()));
}

// The "transfer.preparing" payload: the start answer without its "auto_preparation" flag.
struct PreparingPayload {
  // Only a reference, so the payload must be written while the start answer is alive;
  // emit_transfer_preparing builds it just for the one call.
  const PreparationStarted& started;
};
void write_json(common::JsonWriter& w, const PreparingPayload& p) {
  w.begin_object()
      .field("preparation_plan", p.started.plan)
      .field("transfer", public_for_json(p.started.transfer))
      .field("tx_status", p.started.tx_status)
      .end_object();
}

}  // namespace

void write_json(common::JsonWriter& w, const PreparationStarted& s) {
  w.begin_object()
      .field("auto_preparation", true)
      .field("preparation_plan", s.plan)
      .field("transfer", public_for_json(s.transfer))
      .field("tx_status", s.tx_status)
      .end_object();
}

common::Status emit_transfer_preparing(Db db, const PreparationStarted& started) {
  auto emitted = emit_event(db,
                            {.merchant_id = started.transfer.merchant_id, .type = "transfer.preparing",
                             .object_type = "transfer", .object_id = started.transfer.id},
                            PreparingPayload{started});
  if (!emitted) return common::fail(emitted.error());
  return {};
}

StageOutcome try_auto_preparation_stage(const Service& service, const WalletRecord& wallet, const Transfer& carrier,
                                        std::uint64_t target, int max_inputs, std::int64_t selection_skip,
                                        std::int64_t stage, std::uint64_t max_fee) {
  const wallet::WalletRef ref = service.wallet_ref(wallet);
  // The key depends on the carrier and the stage alone: stage 1 of tr_prep gives
  // tr_prep:prepare:1.
  const std::string base_key = fmt::format("{}:prepare:{}", carrier.id, stage);
  std::uint64_t median_fee = median_fee_of(service, carrier.merchant_id);
  std::int64_t skip = selection_skip;
  for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
    auto planned = wallet::plan_auto_preparation_rpc(&service.rpc(), ref, target, max_fee, max_inputs,
                                                     rotation_of(skip), 1.0, service.wallet_builds(), median_fee);
    if (!planned) return {skip, std::unexpected(std::move(planned.error()))};
    const std::string raw_hex = common::to_hex(muroknative::serialize_full(planned->tx));
    // Each replan needs a key of its own because the batch that failed already has a journal entry
    // under the earlier one. The third attempt at stage 1 of tr_prep uses
    // tr_prep:prepare:1:replan:2.
    const std::string key = attempt == 0 ? base_key : fmt::format("{}:replan:{}", base_key, attempt);
    auto sent = send_journaled(service, ref,
                               {.txid = planned->txid,
                                .raw_hex = raw_hex,
                                .recipient = wallet.address,
                                .amount = planned->plan.estimated_output,
                                .fee = planned->plan.estimated_fee,
                                .idempotency_key = key,
                                .build_status = "auto-prepare-build"});
    if (sent) {
      // The skip goes back as this plan used it, without the inputs just sent: a stage that starts
      // at 3 and meets no conflict returns 3.
      return {skip, SentStage{raw_hex, std::move(planned->plan), std::move(*sent), planned->txid}};
    }
    if (rpcclient::tx_refusal_of(sent.error()) != rpcclient::TxRefusal::key_image_spent_on_chain) {
      return {skip, std::unexpected(std::move(sent.error()))};
    }
    // One of the planned outputs was spent meanwhile: the batch is released already; learn what
    // the wallet holds now and plan past the batch that failed.
    (void)sync_wallet_record(service, &wallet, true);
    median_fee = median_fee_of(service, carrier.merchant_id);
    // Two conflicting batches of 7 inputs take the skip from 0 to 14. The floor of 1 makes the
    // rotation move even if a plan reports no inputs.
    skip += std::max(planned->plan.selected_input_count, 1);
  }
  // Reached after the fourth conflict; the skip returned is already past that batch too.
  return {skip, common::fail("automatic wallet preparation hit repeated duplicate key image conflicts")};
}

// The workflow cap shown is worked out here from the same doubling that start_auto_preparation
// stores as max_workflow_fee, so the two must change together.
std::string preparation_start_message(const wallet::PreparationPlan& plan, std::uint64_t max_auto_fee) {
  return fmt::format(
      "automatic wallet preparation stage 1 sent: {} inputs -> {}, preparation fee {}; after confirmation the quote "
      "refreshes and the original transfer auto-sends; final fee cap {}, workflow fee cap {}",
      plan.selected_input_count, tvl_value_string(plan.estimated_output), tvl_value_string(plan.estimated_fee),
      tvl_value_string(max_auto_fee), tvl_value_string(twice(max_auto_fee)));
}

common::Result<PreparationStarted> start_auto_preparation(const Service& service, const WalletRecord& wallet,
                                                          Transfer& transfer, std::uint64_t manual_fee,
                                                          const std::optional<wallet::PolicyVWeight>& refused) {
  const int size = preparation_stage_size(refused);
  // The target is the whole transfer amount. Skip 0 and stage 1 are the starting values, and the
  // workflow below has to record the same stage number that went into the journal key.
  StageOutcome stage =
      try_auto_preparation_stage(service, wallet, transfer, transfer.amount, size, 0, 1, transfer.max_auto_fee);
  // `transfer` has not been touched yet, so after a failed stage the caller's copy is as it was.
  if (!stage.sent) return std::unexpected(std::move(stage.sent.error()));
  SentStage& sent = *stage.sent;

  const common::Time now = service.now();
  // Holds what the later send needs (destination, amount, memo and fee settings) beside the facts
  // of the stage just sent. The skip is the one reached after conflicts, not the 0 passed in.
  const PreparationWorkflow workflow{.version = std::string(kTransferWorkflowVersion),
                                     .final_to_address = transfer.to_address,
                                     .final_amount = transfer.amount,
                                     .final_memo = transfer.memo,
                                     .fee_mode = transfer.fee_mode,
                                     .manual_fee = manual_fee,
                                     .fee_safety = transfer.fee_safety,
                                     .max_auto_fee = transfer.max_auto_fee,
                                     .stage = 1,
                                     .last_preparation_txid = common::to_hex(sent.txid),
                                     .last_preparation_fee = sent.plan.estimated_fee,
                                     .last_preparation_vweight = sent.plan.vweight,
                                     .last_preparation_inputs = sent.plan.selected_input_count,
                                     .last_preparation_sent_at = now.unix_seconds(),
                                     .selection_skip = stage.selection_skip,
                                     .max_preparation_fee = transfer.max_auto_fee,
                                     .max_workflow_fee = twice(transfer.max_auto_fee)};
  transfer.state = "preparing";
  transfer.last_status = "preparation-stage-sent";
  // A progress message, not a failure: the field is used here to tell the reader of a preparing
  // transfer what is going on.
  transfer.last_error = preparation_start_message(sent.plan, transfer.max_auto_fee);
  // A fee safety the writer cannot hold leaves the row without a workflow: the advance then
  // reports "empty workflow" rather than guessing.
  const std::string workflow_json = encode_preparation_workflow(workflow).value_or("");
  transfer.workflow_json.clear();

  const std::string txid_hex = common::to_hex(sent.txid);
  // The last change to `transfer` before `started` copies it, so the event and the answer show the
  // new state. The plan is moved into `started` as well, and from there on must be read from it
  // and not from `sent`.
  transfer.updated_at = now;
  PreparationStarted started{transfer, std::move(sent.plan), std::move(sent.tx_status)};
  // The job (the workflow's only copy), the transfer's move and its event are one change.
  auto stored = Db(service.store()).atomically([&](Db tx) -> common::Status {
    // The input count is raised to at least 0 before the cast, as a negative one would turn into a
    // huge unsigned number.
    if (auto job = record_preparation_job(tx, {.merchant_id = transfer.merchant_id,
                                               .wallet_id = wallet.id,
                                               .transfer_id = transfer.id,
                                               .state = "preparing",
                                               .target_amount = transfer.amount,
                                               .input_count = static_cast<std::uint64_t>(
                                                   std::max(started.plan.selected_input_count, 0)),
                                               .vweight = started.plan.vweight,
                                               .last_txid = txid_hex,
                                               .workflow_json = workflow_json});
        !job) {
      return job;
    }
    // Transfer creation records its row "queued" before anything is built; that row moves on. A
    // transfer not recorded yet is inserted.
    auto moved =
        update_transfer_workflow(tx, transfer.id, transfer.state, transfer.last_status, transfer.last_error, "");
    // Only a missing row leads to an insert; another store error is returned and undoes the job as
    // well.
    if (!moved && moved.error().is(kNotFoundError)) moved = create_transfer(tx, transfer);
    if (!moved) return moved;
    // An error here also takes back the job and the row, so no transfer is left preparing without
    // its event.
    return emit_transfer_preparing(tx, started);
  });
  if (!stored) return std::unexpected(stored.error());
  return started;
}

}  // namespace tarvel::merchant
