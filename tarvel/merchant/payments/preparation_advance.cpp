#include "tarvel/merchant/payments/preparation_advance.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/fee_sanity.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/preparation_running.h"
#include "tarvel/merchant/payments/preparation_stage.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/fee/ring_send.h"
#include "tarvel/wallet/send/journal.h"

namespace tarvel::merchant {
namespace {

// The journal's last status of the final until the node answers.
constexpr std::string_view kFinalBuildStatus = "local-build";

// What a counted stage failure writes: before the limit and at it.
struct FailureWords {
  std::string retry_status;
  std::string retry_text;
  std::string limit_status;
  std::string limit_text;
};

// One call's work on one transfer; see advance_preparing_transfer.
class Advance {
  // What a write emits inside its transaction.
  using Announce = std::function<common::Status(Db)>;

 public:
  Advance(const Service& service, Transfer& transfer, WalletRecord wallet, PreparationWorkflow workflow)
      : service_(service), transfer_(transfer), wallet_(std::move(wallet)), ref_(service.wallet_ref(wallet_)),
        workflow_(std::move(workflow)) {}

  common::Status run() {
    if (auto settled = settle_recorded_final()) return std::move(*settled);
    const std::string txid_text(common::trim_space(workflow_.last_preparation_txid));
    auto stage_txid = rpcclient::parse_hex32(txid_text);
    if (txid_text.empty() || !stage_txid) return settle(false);

    const std::string tx = std::string(short_txid(txid_text));
    const std::int64_t age = preparation_age_seconds(workflow_, service_.now());
    const bool overdue = age > kStageConfirmationWait.count();
    const std::string age_shown = age_text(age);

    auto status = service_.rpc().get_tx_status(*stage_txid);
    if (!status) {
      const std::string cause = status.error().message();
      if (!overdue) {
        return write_waiting("waiting-preparation-status",
                             fmt::format("waiting for preparation status (tx={}, age={})", tx, age_shown));
      }
      return count_failure(*stage_txid, false,
                           {"preparation-status-retrying",
                            fmt::format("automatic preparation tx {} status lookup failed ({}); wallet refreshed and "
                                        "stage will be replanned",
                                        tx, cause),
                            "preparation-status-timeout",
                            fmt::format("automatic preparation tx {} could not be queried for {} ({})", tx, age_shown,
                                        cause)});
    }
    const std::string location = common::to_lower(common::trim_space(status->location));
    if (location == "rejected") {
      return count_failure(
          *stage_txid, true,
          {"preparation-stage-retrying",
           fmt::format("automatic preparation tx {} was rejected ({}); wallet refreshed and stage will be replanned",
                       tx, status->reason),
           "preparation-stage-rejected",
           fmt::format("automatic preparation tx {} was rejected repeatedly ({})", tx, status->reason)});
    }
    if (location == "not_found" || location.empty()) {
      if (!overdue) return settle(false);
      return count_failure(
          *stage_txid, false,
          {"preparation-stage-missing-retrying",
           fmt::format("automatic preparation tx {} is no longer visible; wallet refreshed and stage will be replanned",
                       tx),
           "preparation-stage-missing",
           fmt::format("automatic preparation tx {} disappeared and hit retry limit", tx)});
    }
    if (location == "mempool_v21") {
      if (!overdue) {
        return write_waiting("waiting-preparation-confirmation",
                             fmt::format("waiting for preparation confirmation (tx={}, age={}, confirmations={})", tx,
                                         age_shown, status->confirmations));
      }
      return count_failure(*stage_txid, false,
                           {"preparation-timeout-retrying",
                            fmt::format("automatic preparation tx {} stayed pending for {}; wallet refreshed and stage "
                                        "will be replanned",
                                        tx, age_shown),
                            "preparation-timeout",
                            fmt::format("automatic preparation tx {} stayed pending for {} and hit retry limit", tx,
                                        age_shown)});
    }
    return settle(false);
  }

  // Whether the recorded final was recorded kTransferDropAge ago or more, by its journal entry. The
  // age runs from the final's record and not from the transfer's creation: a prepared transfer's
  // final leaves long after that, and one a node refuses for a passing reason on its first re-send
  // may still sit in a peer's pool. A final without an entry gets one now (follow_awaited_tx).
  bool final_drop_age_reached(const wallet::Hash32& txid) const {
    auto entry = wallet::find_sent_murok_native(ref_.dir, txid, ref_.options);
    if (!entry || !*entry || (*entry)->created_at == 0) return false;
    return service_.now() - common::Time::from_unix((*entry)->created_at) >= kTransferDropAge;
  }

  // settle_recorded_final as a step of its own: success when there was nothing to settle.
  common::Status settle_only() { return settle_recorded_final().value_or(common::Status{}); }

 private:
  // A final recorded before its broadcast by a call that stopped before writing the outcome is
  // settled before anything is built, by the rule every sent transaction follows
  // (follow_awaited_tx): the node's answer about it is taken as its broadcast's, and bytes the node
  // lacks are sent again. A final refused for good is cleared from the row, its holds let go, and
  // the step goes on (nullopt); one dropped two hours after it was recorded fails the transfer,
  // which never gets a second final; otherwise the step waits. Nothing to do (nullopt)
  // without a recorded final.
  std::optional<common::Status> settle_recorded_final() {
    const std::string_view txid_text = common::trim_space(transfer_.txid);
    if (txid_text.empty()) return std::nullopt;
    auto txid = rpcclient::parse_hex32(txid_text);
    if (!txid) return std::nullopt;
    auto row = get_transfer_with_raw_tx(service_.store(), transfer_.id);
    if (!row) return common::Status(std::unexpected(std::move(row.error())));
    if (!*row) return common::Status(common::fail(kNotFoundError));
    const wallet::RingSend final{
        .raw_hex = (*row)->raw_tx_hex, .fee = (*row)->fee, .vweight = (*row)->vweight, .txid = *txid};
    auto status = service_.rpc().get_tx_status(*txid);
    if (!status) return common::Status{};
    const AwaitedOutcome followed =
        follow_awaited_tx(service_,
                          {.wallet = wallet_,
                           .txid = *txid,
                           .owner_id = transfer_.id,
                           .entry_if_missing = [&]() -> common::Result<std::optional<wallet::SentTransaction>> {
                             return journal_entry_of(final_tx(final));
                           }},
                          std::move(*status), final_drop_age_reached(*txid));
    switch (followed.standing) {
      case AwaitedStanding::held: return finish(final, wallet::tx_status_to_map(followed.status));
      case AwaitedStanding::waiting: return common::Status{};
      case AwaitedStanding::ended: break;
    }
    (void)release_ended_tx(service_, wallet_, transfer_.id, *txid, followed.status);
    if (followed.status.location == "expired_dropped") return drop_final(followed.status);
    if (auto cleared = clear_final(); !cleared) return cleared;
    return std::nullopt;
  }

  // The transfer fails with its dropped final, which it keeps on its row as the one it sent.
  common::Status drop_final(const rpcclient::TxStatus& status) {
    transfer_.state = "failed";
    transfer_.last_status = status.location;
    transfer_.last_error = status.reason;
    transfer_.updated_at = service_.now();
    if (auto written = write_transfer(events({"transfer.failed"})); !written) return written;
    return common::Status{};
  }

  // A waiting message, written only when it says something new.
  common::Status write_waiting(std::string_view last_status, std::string message) {
    if (message == transfer_.last_error) return {};
    transfer_.last_status = std::string(last_status);
    transfer_.last_error = std::move(message);
    return write_workflow_state();
  }

  // The transfer's workflow move, with `announce` (its events) in the same transaction.
  common::Status write_workflow_state(const Announce& announce = {}) {
    transfer_.updated_at = service_.now();
    return Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto moved = update_transfer_workflow(tx, transfer_.id, transfer_.state, transfer_.last_status,
                                                transfer_.last_error, transfer_.workflow_json);
          !moved) {
        return moved;
      }
      return announce ? announce(tx) : common::Status{};
    });
  }

  // Announces each of `types` about the transfer as it stands.
  Announce events(std::vector<std::string_view> types) const {
    return [this, types = std::move(types)](Db tx) -> common::Status {
      for (std::string_view type : types) {
        if (auto emitted = emit_transfer_event(tx, type, transfer_); !emitted) return emitted;
      }
      return {};
    };
  }

  // The workflow as the transfer carries it to the next write.
  void keep_workflow() {
    transfer_.workflow_json = encode_preparation_workflow(workflow_).value_or(transfer_.workflow_json);
  }

  // Stores the transfer as failed with `status` and `error` through the workflow update and emits
  // "transfer.failed"; the error, or the store's.
  common::Status fail_with_workflow(std::string_view status, std::string error) {
    transfer_.state = "failed";
    transfer_.last_status = std::string(status);
    transfer_.last_error = std::move(error);
    if (auto written = write_workflow_state(events({"transfer.failed"})); !written) return written;
    return std::unexpected(common::Error(transfer_.last_error));
  }

  // The stage is abandoned: its journal entry is closed with the reason and its inputs let go in one
  // step (release_ended_tx; the runtime pass finishes what a failed write leaves).
  common::Status count_failure(const wallet::Hash32& stage_txid, bool rejected, const FailureWords& words) {
    (void)release_ended_tx(service_, wallet_, transfer_.id, stage_txid,
                           {.state = "failed", .location = words.retry_status, .reason = words.retry_text});
    (void)sync_wallet_record(service_, &wallet_, true);
    ++workflow_.stage_retry_count;
    if (rejected) workflow_.selection_skip += std::max<std::int64_t>(workflow_.last_preparation_inputs, 1);
    if (workflow_.stage_retry_count > kStageRetryLimit) return fail_with_workflow(words.limit_status, words.limit_text);

    transfer_.last_status = words.retry_status;
    transfer_.last_error = words.retry_text;
    workflow_.last_preparation_sent_at = service_.now().unix_seconds();
    keep_workflow();
    if (auto written = write_workflow_state(); !written) return written;
    return settle(true);
  }

  common::Status settle(bool replan_pending) {
    WalletSyncOutcome synced = sync_wallet_record(service_, &wallet_, true);
    if (!synced.result) return synced.result;
    const auto stats = build_recent_fee_stats(service_.store(), transfer_.merchant_id);
    median_fee_ = stats ? stats->median_fee : 0;
    const std::int64_t pending = status_count(synced.status, "pending_outgoing");
    const std::int64_t frozen = status_count(synced.status, "frozen_outputs");
    const bool settled = pending == 0 && frozen == 0;

    if (workflow_.final_amount == 0) {
      if (!settled) {
        return write_waiting("waiting-maintenance-preparation",
                             fmt::format("waiting for wallet optimization / wallet refresh (pending={} frozen={})",
                                         pending, frozen));
      }
      return complete_maintenance();
    }

    const bool firm = replan_pending || settled;
    auto built = build_transfer_send(service_, ref_, transfer_.id,
                                     {.to_address = workflow_.final_to_address,
                                      .amount = workflow_.final_amount,
                                      .fee = workflow_.manual_fee,
                                      .max_auto_fee = workflow_.max_auto_fee,
                                      .median_fee = median_fee_,
                                      .safety = workflow_.fee_safety,
                                      .memo = workflow_.final_memo});
    if (!firm) {
      if (built) {
        auto sent = send_final(*built);
        if (sent) return finish(*built, *sent);
      }
      return write_waiting("waiting-preparation-confirmation",
                           fmt::format("waiting for preparation confirmation / wallet refresh (pending={} frozen={})",
                                       pending, frozen));
    }
    if (!built) {
      const auto refused = wallet::policy_vweight_of(built.error());
      if (!refused) return fail_with_workflow("final-send-failed", built.error().message());
      return send_next_stage(*refused);
    }
    auto sent = send_final(*built);
    if (sent) return finish(*built, *sent);
    if (rpcclient::tx_refusal_of(sent.error()) == rpcclient::TxRefusal::key_image_spent_on_chain) {
      // An input was spent meanwhile: the next call builds again from what the wallet holds then.
      (void)sync_wallet_record(service_, &wallet_, true);
      return {};
    }
    transfer_.state = "failed";
    transfer_.last_status = "broadcast-failed";
    transfer_.last_error = sent.error().message();
    if (auto written = write_execution(*built, events({"transfer.failed"})); !written) return written;
    return std::unexpected(std::move(sent.error()));
  }

  // The final as its send journals it.
  JournaledTx final_tx(const wallet::RingSend& built) const {
    return {.txid = built.txid,
            .raw_hex = built.raw_hex,
            .recipient = workflow_.final_to_address,
            .amount = workflow_.final_amount,
            .fee = built.fee,
            .memo = workflow_.final_memo,
            .idempotency_key = transfer_.idempotency_key,
            .build_status = kFinalBuildStatus};
  }

  // Records the final on the row (txid, raw transaction, fee, weight; the transfer stays
  // "preparing") before it leaves, then sends it through the journal. A final that could not be
  // recorded is released and not sent; one the node refused is cleared from the row again (the
  // send released its inputs), so that the next step builds anew.
  common::Result<wallet::BroadcastStatus> send_final(const wallet::RingSend& built) {
    if (auto recorded = write_execution(built, {}); !recorded) {
      (void)service_.wallet_builds().release(ref_, built.txid);
      return std::unexpected(std::move(recorded.error()));
    }
    service_.passing(Service::SendPoint::sending_recorded);
    auto sent = send_journaled(service_, ref_, final_tx(built));
    if (!sent) {
      if (auto cleared = clear_final(); !cleared) {
        service_.store().log().printf("[WARN] merchant transfer {}: refused final {} not cleared: {}", transfer_.id,
                                      common::to_hex(built.txid), cleared.error());
      }
    }
    return sent;
  }

  // Takes the recorded final off the row: the transfer stays "preparing" without a transaction.
  common::Status clear_final() {
    transfer_.txid.clear();
    transfer_.raw_tx_hex.clear();
    transfer_.fee = 0;
    transfer_.vweight = 0;
    transfer_.updated_at = service_.now();
    return write_transfer({});
  }

  common::Status write_execution(const wallet::RingSend& built, const Announce& announce) {
    transfer_.txid = common::to_hex(built.txid);
    transfer_.raw_tx_hex = built.raw_hex;
    transfer_.fee = built.fee;
    transfer_.vweight = built.vweight;
    transfer_.updated_at = service_.now();
    return write_transfer(announce);
  }

  // The transfer's state, texts, txid, fee, weight, confirmation time and raw hex as they stand,
  // with `announce` in the same transaction.
  common::Status write_transfer(const Announce& announce) {
    return Db(service_.store()).atomically([&](Db tx) -> common::Status {
      if (auto moved = update_transfer_execution(tx, transfer_.id,
                                                 {.state = transfer_.state,
                                                  .last_status = transfer_.last_status,
                                                  .last_error = transfer_.last_error,
                                                  .txid = transfer_.txid,
                                                  .fee = transfer_.fee,
                                                  .vweight = transfer_.vweight,
                                                  .confirmed_at = transfer_.confirmed_at},
                                                 transfer_.raw_tx_hex);
          !moved) {
        return moved;
      }
      return announce ? announce(tx) : common::Status{};
    });
  }

  common::Status finish(const wallet::RingSend& built, const wallet::BroadcastStatus& status) {
    transfer_.state = std::string(state_after_broadcast(status));
    transfer_.last_status = status_after_broadcast(status);
    transfer_.last_error = broadcast_text(status, "reason");
    if (transfer_.state == "confirmed") transfer_.confirmed_at = service_.now();
    // A final refused for good: its send closed its journal entry and freed its inputs.
    const bool refused = transfer_.state == "failed";
    std::vector<std::string_view> announced{"transfer.created"};
    if (transfer_.state == "confirmed") announced.push_back("transfer.confirmed");
    if (refused) announced.push_back("transfer.failed");
    return write_execution(built, events(std::move(announced)));
  }

  common::Status complete_maintenance() {
    const common::Time now = service_.now();
    transfer_.txid = workflow_.last_preparation_txid;
    transfer_.fee = workflow_.last_preparation_fee;
    transfer_.vweight = workflow_.last_preparation_vweight;
    transfer_.state = "confirmed";
    transfer_.last_status = "wallet-optimization-complete";
    transfer_.last_error.clear();
    transfer_.confirmed_at = now;
    transfer_.updated_at = now;
    return write_transfer(events({"transfer.confirmed"}));
  }

  common::Status send_next_stage(const wallet::PolicyVWeight& refused) {
    const std::uint64_t max_fee = workflow_.max_preparation_fee > 0 ? workflow_.max_preparation_fee
                                                                     : workflow_.max_auto_fee;
    StageOutcome stage =
        try_auto_preparation_stage(service_, wallet_, transfer_, workflow_.final_amount,
                                   preparation_stage_size(refused), workflow_.selection_skip,
                                   workflow_.stage + 1, max_fee);
    if (!stage.sent) {
      ++workflow_.stage_retry_count;
      workflow_.selection_skip = stage.selection_skip;
      keep_workflow();
      const std::string error = stage.sent.error().message();
      if (workflow_.stage_retry_count > kStageRetryLimit) {
        return fail_with_workflow("automatic-preparation-failed", error);
      }
      transfer_.last_status = "preparation-replan-pending";
      transfer_.last_error = error;
      return write_workflow_state();
    }
    SentStage& sent = *stage.sent;
    workflow_.stage += 1;
    workflow_.last_preparation_txid = common::to_hex(sent.txid);
    workflow_.last_preparation_fee = sent.plan.estimated_fee;
    workflow_.last_preparation_vweight = sent.plan.vweight;
    workflow_.last_preparation_inputs = sent.plan.selected_input_count;
    workflow_.last_preparation_sent_at = service_.now().unix_seconds();
    workflow_.stage_retry_count = 0;
    workflow_.selection_skip = stage.selection_skip;
    transfer_.last_status = "preparation-stage-sent";
    transfer_.last_error = fmt::format(
        "automatic wallet preparation stage {} sent: {} inputs -> {}, preparation fee {}; final transfer will "
        "auto-send after confirmation",
        workflow_.stage, sent.plan.selected_input_count, tvl_value_string(sent.plan.estimated_output),
        tvl_value_string(sent.plan.estimated_fee));
    keep_workflow();
    const PreparationStarted started{transfer_, std::move(sent.plan), std::move(sent.tx_status)};
    return write_workflow_state([&](Db tx) { return emit_transfer_preparing(tx, started); });
  }

  const Service& service_;
  Transfer& transfer_;
  const WalletRecord wallet_;
  const wallet::WalletRef ref_;
  PreparationWorkflow workflow_;
  std::uint64_t median_fee_ = 0;
};

// The advance of `transfer` (in "preparing"): its wallet and workflow loaded.
common::Result<Advance> advance_of(const Service& service, Transfer& transfer) {
  auto wallet = get_wallet(service.store(), transfer.wallet_id);
  if (!wallet || !*wallet) return common::fail("wallet not found for preparing transfer");

  auto workflow = unmarshal_preparation_workflow(preparation_workflow_text(service, transfer));
  if (!workflow) return std::unexpected(std::move(workflow.error()));
  return Advance(service, transfer, std::move(**wallet), std::move(*workflow));
}

}  // namespace

common::Status advance_preparing_transfer(const Service& service, Transfer& transfer) {
  if (!is_preparation_state(transfer.state)) return {};
  auto advance = advance_of(service, transfer);
  if (!advance) return std::unexpected(std::move(advance.error()));
  return advance->run();
}

common::Status settle_recorded_final(const Service& service, Transfer& transfer) {
  if (!is_preparation_state(transfer.state) || common::trim_space(transfer.txid).empty()) return {};
  auto advance = advance_of(service, transfer);
  if (!advance) return std::unexpected(std::move(advance.error()));
  return advance->settle_only();
}

}  // namespace tarvel::merchant
