/*
 * Decides whether a wallet is due for consolidation and, when it is, sends one merging stage and
 * records how that went. The public entry takes the wallet's lease and does the work under it,
 * with the checks that need no node first: status counts, then the target, then a dry plan. Not
 * until these pass is a job row written as "running", because the stage is sent under that row's
 * id; the row then moves to "sent" or "failed". The counts and the balance come from the status
 * the caller passed in, which is not read again under the lease.
 */
#include "tarvel/merchant/payments/wallet_maintenance.h"

#include <algorithm>

#include "common/hex.h"
#include "common/json_writer.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/fee_sanity.h"
#include "tarvel/merchant/payments/preparation_stage.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/wallet/fee/preparation.h"

namespace tarvel::merchant {
namespace {

// The largest rung at most `limit`; none when even the lowest is above it.
std::optional<std::uint64_t> ladder_rung_at_most(std::uint64_t limit) {
  std::optional<std::uint64_t> rung;
  for (const std::uint64_t step : kMaintenanceLadder) {
    // The ladder ascends, so the last rung that fits is the largest: a limit of 7'000'000'000
    // takes 2'000'000'000, then 5'000'000'000, and keeps the latter. Rungs added out of order
    // would break this.
    if (step <= limit) rung = step;
  }
  return rung;
}

// The metadata of a job while it is "running"; the workflow or a JobFailed takes its place when
// the job moves on.
struct JobStarted {
  std::string_view trigger;
  std::uint64_t target;
};
void write_json(common::JsonWriter& w, const JobStarted& j) {
  w.begin_object().field("trigger", j.trigger).field("target", j.target).end_object();
}

// Repeats the trigger because this JSON replaces the one written at the start.
struct JobFailed {
  std::string_view trigger;
  std::string_view error;
};
void write_json(common::JsonWriter& w, const JobFailed& j) {
  w.begin_object().field("trigger", j.trigger).field("error", j.error).end_object();
}

// Holds views and references into the sent stage and the caller's data, so it must be written out
// while those are alive.
struct OptimizationStarted {
  std::string_view job_id;
  const wallet::PreparationPlan& plan;
  std::string_view trigger;
  const wallet::BroadcastStatus& tx_status;
  std::string_view wallet_id;
};
void write_json(common::JsonWriter& w, const OptimizationStarted& e) {
  w.begin_object()
      .field("maintenance_job_id", e.job_id)
      .field("preparation_plan", e.plan)
      .field("trigger", e.trigger)
      .field("tx_status", e.tx_status)
      .field("wallet_id", e.wallet_id)
      .end_object();
}

common::Status run_maintenance(const Service& service, std::string_view merchant_id, const WalletRecord& wallet,
                               const WalletStatus& status, std::uint64_t hint, std::string_view trigger) {
  // A count that is absent or not a number reads as 0. A status without "spendable_outputs", such
  // as that of a wallet waiting for its keys, therefore ends here as a success.
  if (status_count(status, "pending_outgoing") >= 1 || status_count(status, "frozen_outputs") >= 1 ||
      status_count(status, "spendable_outputs") < kMaintenanceMinOutputs) {
    return {};
  }
  const std::uint64_t target = default_maintenance_target(status, hint);
  if (target == 0) return {};
  const auto stats = build_recent_fee_stats(service.store(), merchant_id);
  const auto dry_plan = wallet::can_prepare_wallet_rpc(&service.rpc(), service.wallet_ref(wallet), target, 0,
                                                       kMaintenanceMaxInputs, 1.0, service.wallet_builds(),
                                                       stats ? stats->median_fee : 0);
  // A failed dry plan means "not due", not an error, and leaves no job behind. A plan with one
  // input would merge nothing.
  if (!dry_plan || dry_plan->selected_input_count < 2) return {};

  // Trimming serves the blank test alone: a trigger with text in it is recorded with its spaces.
  const std::string_view recorded_trigger =
      common::trim_space(trigger).empty() ? std::string_view("wallet-receive") : trigger;
  auto job = create_maintenance_job(service.store(), merchant_id, wallet.id, "wallet-optimization", "running",
                                    common::to_json(JobStarted{recorded_trigger, target}).value_or("{}"));
  if (!job) return common::fail(job.error());
  const std::string& job_id = *job;

  // Lends the job's id and merchant to stage code that works on transfers; it is not stored here
  // as a transfer.
  const Transfer carrier{.id = job_id, .merchant_id = std::string(merchant_id)};
  const std::uint64_t max_fee = service.config().default_max_auto_fee;
  // The dry plan is not handed on, so what gets recorded below is the plan this stage returns.
  StageOutcome stage =
      try_auto_preparation_stage(service, wallet, carrier, target, kMaintenanceMaxInputs, 0, 1, max_fee);
  if (!stage.sent) {
    // The stage's error is what the caller learns; the journal's own failure adds nothing to it.
    (void)update_maintenance_job(
        service.store(), job_id, "failed",
        common::to_json(JobFailed{recorded_trigger, stage.sent.error().message()}).value_or("{}"));
    // The error is moved out last, after the job's metadata has taken its message.
    return std::unexpected(std::move(stage.sent.error()));
  }
  const SentStage& sent = *stage.sent;
  const std::string txid_hex = common::to_hex(sent.txid);
  // The destination is the wallet's own address and final_amount keeps its default, since a
  // maintenance run pays nobody.
  const PreparationWorkflow workflow{.version = std::string(kMaintenanceWorkflowVersion),
                                     .final_to_address = wallet.address,
                                     .fee_mode = "auto",
                                     .fee_safety = 1,
                                     .max_auto_fee = max_fee,
                                     .stage = 1,
                                     .last_preparation_txid = txid_hex,
                                     .last_preparation_fee = sent.plan.estimated_fee,
                                     .last_preparation_vweight = sent.plan.vweight,
                                     .last_preparation_inputs = sent.plan.selected_input_count,
                                     .last_preparation_sent_at = service.now().unix_seconds(),
                                     .selection_skip = stage.selection_skip};
  // The transaction is already out, so a workflow that cannot be encoded becomes empty text
  // instead of stopping the record of it.
  const std::string workflow_json = encode_preparation_workflow(workflow).value_or("");
  // The job's move, the stage's preparation job and the announcement are one change.
  return Db(service.store()).atomically([&](Db tx) -> common::Status {
    // Each write goes through tx, not service.store(), to belong to the one change; a failure is
    // returned at once so that the later steps do not run.
    if (auto moved = update_maintenance_job(tx, job_id, "sent", workflow_json); !moved) return moved;
    // The transfer id is empty because the stage belongs to a maintenance job. The signed input
    // count is raised to 0 before the cast, as a negative one would become a huge unsigned number.
    if (auto recorded = record_preparation_job(
            tx, {.merchant_id = merchant_id,
                 .wallet_id = wallet.id,
                 .transfer_id = "",
                 .state = "sent",
                 .target_amount = target,
                 .input_count = static_cast<std::uint64_t>(std::max(sent.plan.selected_input_count, 0)),
                 .vweight = sent.plan.vweight,
                 .last_txid = txid_hex,
                 .workflow_json = workflow_json});
        !recorded) {
      return recorded;
    }
    auto emitted = emit_event(tx,
                              {.merchant_id = merchant_id, .type = "wallet.optimization.started",
                               .object_type = "wallet", .object_id = wallet.id},
                              OptimizationStarted{job_id, sent.plan, recorded_trigger, sent.tx_status, wallet.id});
    if (!emitted) return common::fail(emitted.error());
    return {};
  });
}

}  // namespace

std::uint64_t default_maintenance_target(const WalletStatus& status, std::uint64_t hint) {
  // A balance that is missing, negative or a text reads as 0, which means no run.
  const std::uint64_t balance = status_amount(status, "balance");
  if (balance == 0) return 0;
  // With a balance of 300 TVL and a hint of 700, the limit is 300 and the rung 200. With 1000 and
  // a hint of 10 no rung fits, so the target is 10 itself.
  if (hint > 0) return ladder_rung_at_most(std::min(hint, balance)).value_or(std::min(hint, balance));
  // The outer min keeps the raised quarter within the balance: 10 TVL gives 2.5, raised to 25, cut
  // back to 10. For 40 TVL the cap is 25 and the rung 20.
  const std::uint64_t cap = std::min(balance, std::max(balance / 4, kMaintenanceMinimumCap));
  return ladder_rung_at_most(cap).value_or(cap);
}

common::Status maybe_start_wallet_maintenance(const Service& service, std::string_view merchant_id,
                                              const WalletRecord* wallet, const WalletStatus* status,
                                              std::uint64_t hint, std::string_view trigger) {
  // Checked before the lease is asked for; the lambda below dereferences both pointers.
  if (wallet == nullptr || status == nullptr || common::trim_space(merchant_id).empty()) return {};
  WorkflowResult result = service.wallet_locks().with_wallet_workflow_lock(
      wallet->id, "maintenance-prepare", "", [&](std::string_view) {
        WorkflowResult outcome;
        if (auto ran = run_maintenance(service, merchant_id, *wallet, *status, hint, trigger); !ran) {
          outcome.error = std::move(ran.error());
        }
        return outcome;
      });
  // The lease's own error and the run's error arrive through the same field, so the caller sees
  // either one as a plain failure.
  if (result.error) return std::unexpected(std::move(*result.error));
  return {};
}

}  // namespace tarvel::merchant
