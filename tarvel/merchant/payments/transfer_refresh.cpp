#include "tarvel/merchant/payments/transfer_refresh.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/payments/preparation_advance.h"
#include "tarvel/merchant/payments/preparation_running.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/transfer_creation.h"
#include "tarvel/merchant/payments/transfer_moves.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_attempts.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

common::Result<Transfer> load_owned(const Service& service, std::string_view merchant_id,
                                    std::string_view transfer_id) {
  auto loaded = get_transfer(service.store(), transfer_id);
  if (!loaded || !*loaded) return std::unexpected(common::Error(kTransferNotFoundError));
  if ((*loaded)->merchant_id != merchant_id) return std::unexpected(common::Error(kTransferNotOwnedError));
  return std::move(**loaded);
}

// The transfer's split group; empty when it was not split.
std::string split_group_of(const Service& service, const Transfer& transfer) {
  return split_group_by_parent(service.store(), transfer.id).value_or(std::string());
}

// Runs `work` under the wallet's lease of `kind`, or at once when this thread already holds it.
WorkflowResult under_wallet_lease(const Service& service, const Transfer& transfer, std::string_view kind,
                                  const WalletWorkflow& work) {
  if (service.wallet_locks().held_by_this_thread(transfer.wallet_id)) return work("");
  return service.wallet_locks().with_wallet_workflow_lock(transfer.wallet_id, kind, transfer.id, work);
}

TransferRefresh refresh_split_parent(const Service& service, const Transfer& transfer) {
  WorkflowResult result = refresh_split_transfer(service, &transfer);
  return {.transfer = result.transfer ? std::move(result.transfer) : transfer,
          .split = std::move(result.details),
          .error = std::move(result.error)};
}

// A split cut short by a stop leaves its parent "preparing" with no workflow to advance it: only
// its children tell how far it got. Inside the lease no split of the wallet is in flight, so a
// child caught mid-send is one that never will be.
TransferRefresh refresh_interrupted_split(const Service& service, const Transfer& transfer) {
  TransferRefresh refreshed{.transfer = transfer};
  WorkflowResult leased = under_wallet_lease(service, transfer, "split-refresh", [&](std::string_view) {
    auto current = get_transfer(service.store(), transfer.id);
    if (!current || !*current) return WorkflowResult{transfer, std::nullopt, common::Error(kTransferNotFoundError)};
    refreshed = refresh_split_parent(service, **current);
    return WorkflowResult{};
  });
  if (leased.error && !refreshed.error) refreshed.error = std::move(leased.error);
  return refreshed;
}

// Whether every child of the transfer's split, if it was split, is still "queued": nothing of the
// split was started. Errors: the store's.
common::Result<bool> no_child_started(const Service& service, const Transfer& transfer) {
  const std::string group_id = split_group_of(service, transfer);
  if (group_id.empty()) return true;
  auto children = list_split_children(service.store(), group_id);
  if (!children) return common::fail(children.error());
  return std::ranges::all_of(*children, [](const SplitPaymentChild& child) {
    return canonical_transfer_state(child.state) == kTransferQueued;
  });
}

// A transfer "queued" without a txid that its creation left: inside the wallet's lease no creation
// of the wallet is in flight, and a creation writes the txid before anything can leave, so nothing
// of it reached the node. It fails with its attempts (and its split group, whose children never
// started), "transfer.failed" is emitted and a line logged, once. One that moved on meanwhile, or a
// split whose children started, is left as it is.
TransferRefresh settle_interrupted(const Service& service, const Transfer& transfer) {
  TransferRefresh refreshed{.transfer = transfer};
  WorkflowResult leased = under_wallet_lease(service, transfer, "interrupted-refresh", [&](std::string_view) {
    auto current = get_transfer(service.store(), transfer.id);
    if (!current || !*current) return WorkflowResult{.error = common::Error(kTransferNotFoundError)};
    refreshed.transfer = **current;
    if (canonical_transfer_state((*current)->state) != kTransferQueued ||
        !common::trim_space((*current)->txid).empty()) {
      return WorkflowResult{};
    }
    auto unstarted = no_child_started(service, **current);
    if (!unstarted) return WorkflowResult{.error = std::move(unstarted.error())};
    if (!*unstarted) return WorkflowResult{};
    const std::string group_id = split_group_of(service, **current);
    auto moved = move_and_announce(service.store(), transfer.id, kTransferFailed, "transfer.failed",
                                   [&](Db tx) -> common::Status {
                                     if (auto failed = update_transfer_workflow(tx, transfer.id, kTransferFailed,
                                                                                kInterruptedStatus, kInterruptedError,
                                                                                "");
                                         !failed) {
                                       return failed;
                                     }
                                     if (auto closed = close_open_transfer_attempts(tx, transfer.id, kTransferFailed,
                                                                                    kInterruptedError);
                                         !closed) {
                                       return closed;
                                     }
                                     if (group_id.empty()) return {};
                                     return update_transfer_group_state(tx, group_id, kTransferFailed);
                                   });
    if (!moved) return WorkflowResult{.error = std::move(moved.error())};
    refreshed.transfer = std::move(moved->transfer);
    if (moved->announced) {
      service.store().log().printf("[WARN] merchant transfer {} (wallet {}, key {}): settled as failed: {}",
                                   transfer.id, transfer.wallet_id, common::quote(transfer.idempotency_key),
                                   kInterruptedError);
    }
    return WorkflowResult{};
  });
  if (leased.error) refreshed.error = std::move(leased.error);
  return refreshed;
}

bool is_in_block(std::string_view location) { return location == "chain" || location == "chain_muroknative"; }

// The journal entry of the transfer's transaction as its creation writes it, from the row's raw
// transaction; nullopt when the row has none. Errors: the store's.
common::Result<std::optional<wallet::SentTransaction>> entry_of_row(const Service& service, const Transfer& transfer,
                                                                    const wallet::Hash32& txid) {
  auto row = get_transfer_with_raw_tx(service.store(), transfer.id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  const Transfer& t = **row;
  return journal_entry_of({.txid = txid,
                           .raw_hex = t.raw_tx_hex,
                           .recipient = t.to_address,
                           .amount = t.amount,
                           .fee = t.fee,
                           .memo = t.memo,
                           .idempotency_key = t.idempotency_key,
                           .build_status = "resend-from-record"});
}

// The state of an awaited transfer (in `current`) whose transaction stands so.
std::string_view next_state(AwaitedStanding standing, std::string_view location, std::string_view current) {
  switch (standing) {
    case AwaitedStanding::held: return is_in_block(location) ? kTransferConfirmed : kTransferPending;
    case AwaitedStanding::ended: return kTransferFailed;
    case AwaitedStanding::waiting: break;
  }
  return current;
}

// The reservations of a transfer whose transaction the node placed in `state`: spent once in a
// block, released once failed, broadcast while the node may hold it; none for another state.
std::string_view reservations_after(std::string_view state) {
  if (state == kTransferConfirmed) return "spent";
  if (state == kTransferFailed) return "released";
  if (state == kTransferPending || state == kTransferSending) return "broadcasted";
  return {};
}

// Whether the wallet's journal entry of `txid` was closed by its sender (anything but "sending" and
// "pending"): a transaction still awaited leaves such an entry as it stands, since opening it again
// would have it sent again. An entry that cannot be read counts as open, as before the check.
bool entry_closed(const wallet::WalletRef& ref, const wallet::Hash32& txid) {
  auto found = wallet::find_sent_murok_native(ref.dir, txid, ref.options);
  return found && *found && !wallet::may_send_again(**found);
}

// The event that announces a refresh's move to `state`, if any.
std::string_view event_of(std::string_view state) {
  if (state == kTransferConfirmed) return "transfer.confirmed";
  if (state == kTransferFailed) return "transfer.failed";
  return {};
}

}  // namespace

bool is_interrupted_split_parent(const Service& service, const Transfer& transfer) {
  return common::trim_space(transfer.txid).empty() && canonical_transfer_state(transfer.state) == kTransferPreparing &&
         !split_group_of(service, transfer).empty() &&
         common::trim_space(preparation_workflow_text(service, transfer)).empty();
}

TransferRefresh refresh_transfer(const Service& service, std::string_view merchant_id, std::string_view transfer_id) {
  auto loaded = load_owned(service, merchant_id, transfer_id);
  if (!loaded) return {.error = std::move(loaded.error())};
  const Transfer& transfer = *loaded;
  const std::string state_before = canonical_transfer_state(transfer.state);

  const std::string_view txid_text = common::trim_space(transfer.txid);
  if (txid_text.empty()) {
    // A failed split parent is answered with its children, which say what each chunk came to.
    if (state_before == kTransferPending ||
        (state_before == kTransferFailed && !split_group_of(service, transfer).empty())) {
      return refresh_split_parent(service, transfer);
    }
    if (is_interrupted_split_parent(service, transfer)) return refresh_interrupted_split(service, transfer);
    if (state_before == kTransferQueued) return settle_interrupted(service, transfer);
    return {.transfer = transfer};
  }

  // A preparing transfer's recorded final is settled by its advance alone, inside the wallet's lease.
  if (state_before == kTransferPreparing) return {.transfer = transfer};

  auto txid = rpcclient::parse_hex32(txid_text);
  if (!txid) return {.transfer = transfer, .error = std::move(txid.error())};
  auto wallet_of_transfer = must_merchant_wallet(service, transfer.merchant_id, transfer.wallet_id);
  if (!wallet_of_transfer) return {.transfer = transfer, .error = std::move(wallet_of_transfer.error())};
  // A creation that stopped before its outcome is completed first: its announcement precedes the move.
  if (auto completed = complete_stopped_creation(service, transfer); !completed) {
    return {.transfer = transfer, .error = std::move(completed.error())};
  }
  auto answered = service.rpc().get_tx_status(*txid);
  if (!answered) return {.transfer = transfer, .error = std::move(answered.error().error)};
  rpcclient::TxStatus status = std::move(*answered);

  // A "sending" transfer may be one whose broadcast never reached the node (refused, answer lost,
  // or a stop before it went out), a "pending" one a transaction a restarted node lost: the same
  // bytes are sent again, and only a final refusal or the drop ends it.
  std::string next = state_before;
  const bool awaited = state_before == kTransferPending || state_before == kTransferSending;
  bool still_awaited = false;
  if (awaited) {
    const bool drop_age_reached =
        !transfer.created_at.is_zero() && service.now() - transfer.created_at >= kTransferDropAge;
    AwaitedOutcome followed =
        follow_awaited_tx(service,
                          {.wallet = *wallet_of_transfer,
                           .txid = *txid,
                           .owner_id = transfer.id,
                           .entry_if_missing = [&] { return entry_of_row(service, transfer, *txid); },
                           .last_location = transfer.last_status,
                           .last_reason = transfer.last_error},
                          std::move(status), drop_age_reached);
    status = std::move(followed.status);
    still_awaited = followed.standing == AwaitedStanding::waiting;
    next = std::string(next_state(followed.standing, status.location, state_before));
  } else if (is_in_block(status.location)) {
    next = kTransferConfirmed;
  } else if (status.location == "mempool_v21") {
    next = kTransferPending;
  }
  // What the runtime pass said of a final payout (payout_verdicts.h) stands against an answer that
  // leaves it in its state and in no block: rewritten with that answer, the row would lose whether
  // the payout is paid, and the pass what it said.
  if (next == state_before && !is_in_block(status.location) && verdict_in(transfer.last_error, txid_text)) {
    return {.transfer = transfer, .tx_status = std::move(status)};
  }

  const common::Time confirmed_at =
      next == kTransferConfirmed && transfer.confirmed_at.is_zero() ? service.now() : transfer.confirmed_at;
  // The move, the reservations that follow it and its announcement are one change; of racing
  // refreshes only the one that moved the transfer announces it.
  auto moved = move_and_announce(
      service.store(), transfer.id, next, event_of(next), [&](Db tx) -> common::Status {
        if (auto written = update_transfer_status(tx, transfer.id,
                                                  {.state = next, .last_status = status.location,
                                                   .last_error = status.reason, .txid = status.txid,
                                                   .fee = status.fee, .vweight = status.vweight,
                                                   .confirmed_at = confirmed_at});
            !written) {
          return written;
        }
        const std::string_view reservations = reservations_after(next);
        if (reservations.empty()) return {};
        return update_reservations_for_transfer(tx, transfer.id, reservations);
      });
  if (!moved) return {.transfer = transfer, .tx_status = std::move(status), .error = std::move(moved.error())};

  // The transfer's row is the record of truth: the journal and the frozen marks follow it as they can.
  const wallet::WalletRef ref = service.wallet_ref(*wallet_of_transfer);
  if (next == kTransferFailed) {
    // It can never be mined, or it is dropped: whatever it held is let go in the refresh that ends it.
    if (state_before != kTransferFailed) {
      service.passing(Service::SendPoint::failure_recorded);
      (void)release_ended_tx(service, *wallet_of_transfer, transfer.id, *txid, status);
    }
  } else {
    // A confirmed row whose transaction no block holds now (its block left the chain) leaves the
    // wallet's entry as the sync left it, reopened: written back "confirmed", its input would read
    // spent and the send would never be followed again.
    const bool confirmed_off_chain = next == kTransferConfirmed && !is_in_block(status.location);
    if (!confirmed_off_chain && !(still_awaited && entry_closed(ref, *txid))) {
      (void)wallet::update_sent_murok_native_state(ref.dir, *txid, next, status.location, status.reason, ref.options);
    }
  }
  return {.transfer = std::move(moved->transfer), .tx_status = std::move(status)};
}

namespace {

// Whether a child of the split reached the node: money it carries may still arrive, so canceling
// the parent (and paying again) would pay twice.
bool has_broadcast_child(const std::vector<SplitPaymentChild>& children) {
  for (const SplitPaymentChild& child : children) {
    const std::string state = canonical_transfer_state(child.state);
    const bool gone_out = state == kTransferSending || state == kTransferPending || state == kTransferConfirmed;
    if (gone_out && rpcclient::parse_hex32(child.child_txid)) return true;
  }
  return false;
}

// Releases the wallet's hold for the transaction unless the node has it (in its pool or a block);
// a lookup that fails keeps the hold, since the transaction may still be out there. A release that
// fails is logged; the runtime pass lets go of it later.
void release_unless_node_holds(const Service& service, const WalletRecord& wallet, std::string_view transfer_id,
                               std::string_view txid_hex) {
  const std::string_view trimmed = common::trim_space(txid_hex);
  if (trimmed.empty()) return;
  auto txid = rpcclient::parse_hex32(trimmed);
  if (!txid) return;
  auto status = service.rpc().get_tx_status(*txid);
  if (!status || status->location == "mempool_v21" || is_in_block(status->location)) return;
  (void)release_canceled_tx(service, wallet, transfer_id, trimmed);
}

// A final a preparing transfer recorded before its broadcast may be out already: it is settled
// first (settle_recorded_final), and a transfer that moved on with it can no longer be canceled.
// A final still recorded after the settle was not refused for good and may still be mined.
common::Status settle_final_before_cancel(const Service& service, const Transfer& transfer) {
  auto current = get_transfer(service.store(), transfer.id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current || common::trim_space((*current)->txid).empty()) return {};
  Transfer settling = std::move(**current);
  if (auto settled = settle_recorded_final(service, settling); !settled) return settled;
  auto after = get_transfer(service.store(), transfer.id);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after || !is_preparation_state((*after)->state)) {
    return std::unexpected(common::Error(kTransferNotCancelableError));
  }
  if (!common::trim_space((*after)->txid).empty()) return std::unexpected(common::Error(kFinalMayBeMinedError));
  return {};
}

}  // namespace

common::Result<Transfer> cancel_transfer(const Service& service, std::string_view merchant_id,
                                         std::string_view transfer_id) {
  auto loaded = load_owned(service, merchant_id, transfer_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Transfer& transfer = *loaded;
  const bool cancelable = transfer.state == kTransferQueued ||
                          common::to_lower(common::trim_space(transfer.state)) == kTransferPreparing;
  if (!cancelable) return std::unexpected(common::Error(kTransferNotCancelableError));
  auto wallet = get_wallet(service.store(), transfer.wallet_id);
  if (!wallet || !*wallet) return std::unexpected(common::Error("wallet not found for transfer"));
  const WalletRecord& record = **wallet;

  const WorkflowResult outcome = service.wallet_locks().with_wallet_workflow_lock(
      transfer.wallet_id, "cancel", transfer.id, [&](std::string_view) -> WorkflowResult {
        if (auto settled = settle_final_before_cancel(service, transfer); !settled) {
          return {.error = std::move(settled.error())};
        }
        const std::string group_id = split_group_of(service, transfer);
        if (!group_id.empty()) {
          auto children = list_split_children(service.store(), group_id);
          if (!children) return {.error = std::move(children.error())};
          if (has_broadcast_child(*children)) return {.error = common::Error(kSplitAlreadyPaidError)};
        }
        const std::string workflow_text = preparation_workflow_text(service, transfer);
        // Written, with its group and its announcement, before any hold is let go: a transfer the
        // advance moved on meanwhile is refused here, and what its transactions hold stays held.
        auto canceled = move_and_announce(service.store(), transfer.id, kTransferCanceled, "transfer.canceled",
                                          [&](Db tx) -> common::Status {
                                            if (auto moved = update_transfer_workflow(tx, transfer.id,
                                                                                      kTransferCanceled,
                                                                                      kCanceledStatus,
                                                                                      kCanceledError, "");
                                                !moved) {
                                              return moved;
                                            }
                                            if (group_id.empty()) return {};
                                            return update_transfer_group_state(tx, group_id, kTransferCanceled);
                                          });
        if (!canceled) return {.error = std::move(canceled.error())};
        if (!common::trim_space(workflow_text).empty()) {
          if (auto workflow = unmarshal_preparation_workflow(workflow_text)) {
            release_unless_node_holds(service, record, transfer.id, workflow->last_preparation_txid);
          }
        }
        release_unless_node_holds(service, record, transfer.id, transfer.txid);
        (void)sync_wallet_record(service, &record, /*refresh_sent=*/true);
        return {};
      });
  if (outcome.error) return std::unexpected(*outcome.error);

  auto reloaded = get_transfer(service.store(), transfer.id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) return std::unexpected(common::Error(kTransferNotFoundError));
  return std::move(**reloaded);
}

}  // namespace tarvel::merchant
