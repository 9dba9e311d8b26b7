#include "tarvel/merchant/payments/lost_sends.h"

#include <utility>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/payments/wallet_tx_locks.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

// The journal's entry of the transaction, written from the caller's record first when the journal
// lacks it; nullopt when there is nothing to send from: a wallet whose files the service does not
// hold (it has no journal), or a journal without the entry and a record without the bytes. A
// journal that cannot be opened, read or written, or a record that cannot be read, is the error:
// no answer about the transaction, which may still be out there.
common::Result<std::optional<wallet::SentTransaction>> journal_entry(const Service& service,
                                                                     const wallet::WalletRef& ref, const LostTx& lost) {
  auto held = wallet_secrets_available(lost.wallet);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::nullopt;
  auto found = wallet::find_sent_murok_native(ref.dir, lost.txid, ref.options);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  if (!lost.entry_if_missing) return std::nullopt;
  auto entry = lost.entry_if_missing();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry || common::trim_space((*entry)->raw_tx_hex).empty()) return std::nullopt;
  if (auto recorded = wallet::record_sent_murok_native(ref.dir, **entry, ref.options); !recorded) {
    return common::wrapf(recorded.error(), "journal entry not written");
  }
  // Its inputs are this transaction's again, whatever released their claim meanwhile.
  if (auto held = wallet::hold_sent_inputs(ref.dir, lost.txid, ref.options); !held) {
    service.store().log().printf("[WARN] merchant transfer {}: txid {}: inputs not held again: {}", lost.owner_id,
                                 common::to_hex(lost.txid), held.error());
  }
  return std::move(*entry);
}

// What a refusal of the re-send, by the node's own answer of `standing`, makes of the transaction
// the node, asked again, does not hold.
ResendVerdict verdict_of_refusal(rpcclient::RefusalStanding standing) {
  switch (standing) {
    case rpcclient::RefusalStanding::final: return ResendVerdict::refused;
    case rpcclient::RefusalStanding::about_tx: return ResendVerdict::refused_about_tx;
    case rpcclient::RefusalStanding::node_cannot_judge: break;
  }
  return ResendVerdict::unchanged;
}

// The node's own words of a refused send: the innermost cause, which the broadcast's explanation
// (and the marks on it) wrap.
std::string node_refusal(const common::Error& error) {
  const common::Error* innermost = &error;
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  return innermost->message();
}

ResendOutcome resend_in_lease(const Service& service, const LostTx& lost, bool node_lost_it) {
  // A creation that held the lease until now may have broadcast it meanwhile.
  auto asked = service.rpc().get_tx_status(lost.txid);
  if (asked && wallet::node_holds(asked->location)) return {ResendVerdict::held, std::move(*asked)};
  const wallet::WalletRef ref = service.wallet_ref(lost.wallet);
  const std::string txid_hex = common::to_hex(lost.txid);
  common::Logger& log = service.store().log();
  auto read = journal_entry(service, ref, lost);
  if (!read) {
    log.printf(
        "[WARN] merchant transfer {}: txid {}: not sent again this pass, the wallet's journal is not "
        "usable: {}",
        lost.owner_id, txid_hex, read.error());
    return {};
  }
  std::optional<wallet::SentTransaction>& entry = *read;
  if (!entry || !wallet::may_send_again(*entry) || common::trim_space(entry->raw_tx_hex).empty()) {
    return {ResendVerdict::nothing_to_send};
  }
  const wallet::ResendTiming timing = wallet::resend_timing(*entry, service.now().unix_seconds(), node_lost_it);
  if (timing == wallet::ResendTiming::not_due) return {};
  const bool at_once = timing == wallet::ResendTiming::at_once;
  auto sent = wallet::send_and_check(service.rpc(), entry->raw_tx_hex, service.store().clock());
  const std::string refusal = sent ? std::string() : sent.error().message();
  if (auto noted = wallet::note_murok_native_rebroadcast(ref.dir, lost.txid, refusal, at_once, ref.options); !noted) {
    log.printf("[WARN] merchant transfer {}: txid {}: re-send not recorded: {}", lost.owner_id, txid_hex,
               noted.error());
  }
  if (sent) {
    log.printf("merchant transfer {}: sent txid {} again{}", lost.owner_id, txid_hex,
               wallet::resend_cause(at_once, asked ? *asked : rpcclient::TxStatus{}));
    rpcclient::TxStatus status{.state = broadcast_text(*sent, "state"),
                               .location = broadcast_text(*sent, "location"),
                               .txid = txid_hex,
                               .reason = broadcast_text(*sent, "reason")};
    if (status.location.empty()) status.location = status.state;
    return {ResendVerdict::held, std::move(status)};
  }
  const std::optional<rpcclient::RefusalStanding> standing = rpcclient::refusal_standing_of(sent.error());
  // Only the node's own refusal of a transaction it does not hold counts (send_and_check asked): a
  // lost answer may have reached it, and a node that says it holds it already cannot be read now.
  if (!standing || sent.error().is(wallet::kBroadcastOutcomeUnknown)) return {.refusal = node_refusal(sent.error())};
  return {.verdict = verdict_of_refusal(*standing),
          .status = rpcclient::TxStatus{.state = "failed",
                                        .location = std::string(wallet::kResendRefusedStatus),
                                        .txid = txid_hex,
                                        .reason = refusal},
          .refusal = node_refusal(sent.error())};
}

// Tells what a refused re-send makes of the transaction: an operator must never pay again one that
// waits, since it may still be mined.
void log_refused_resend(const Service& service, const LostTx& lost, const std::string& refusal, bool waits) {
  service.store().log().printf("merchant transfer {}: sent txid {} again: the node refused it: {}{}", lost.owner_id,
                               common::to_hex(lost.txid), refusal,
                               waits ? "; the payout stays pending and may still be mined: do not pay it again" : "");
}

}  // namespace

ResendOutcome resend_lost_tx(const Service& service, const LostTx& lost, bool node_lost_it) {
  WalletLocks& locks = service.wallet_locks();
  if (locks.held_by_this_thread(lost.wallet.id)) return resend_in_lease(service, lost, node_lost_it);
  ResendOutcome outcome;
  (void)locks.with_wallet_workflow_lock(lost.wallet.id, "resend", lost.owner_id, [&](std::string_view) {
    outcome = resend_in_lease(service, lost, node_lost_it);
    return WorkflowResult{};
  });
  return outcome;
}

AwaitedOutcome follow_awaited_tx(const Service& service, const LostTx& lost, rpcclient::TxStatus status,
                                 bool drop_age_reached) {
  if (wallet::node_holds(status.location)) return {AwaitedStanding::held, std::move(status)};
  if (status.location == "rejected" &&
      rpcclient::refusal_standing(status.reason) == rpcclient::RefusalStanding::final) {
    return {AwaitedStanding::ended, std::move(status)};
  }
  if (!wallet::resend_may_place(status)) return {AwaitedStanding::waiting, std::move(status)};
  ResendOutcome resent =
      resend_lost_tx(service, lost, wallet::node_lost_it(lost.last_location, lost.last_reason, status));
  AwaitedOutcome followed{AwaitedStanding::waiting, std::move(status)};
  switch (resent.verdict) {
    case ResendVerdict::held: return {AwaitedStanding::held, std::move(resent.status)};
    case ResendVerdict::refused: followed = {AwaitedStanding::ended, std::move(resent.status)}; break;
    case ResendVerdict::refused_about_tx:
      if (!drop_age_reached) {
        // The refusal is the node's last word: one that forgets it (a restart) before the next pass
        // has then lost what it judged, and the payout goes again at once.
        followed.status.state = "rejected";
        followed.status.location = "rejected";
        followed.status.reason = resent.refusal;
        break;
      }
      [[fallthrough]];
    case ResendVerdict::nothing_to_send:
      if (!drop_age_reached) break;
      followed.standing = AwaitedStanding::ended;
      followed.status.state = "failed";
      followed.status.location = "expired_dropped";
      if (followed.status.reason.empty()) followed.status.reason = kDroppedTxReason;
      break;
    case ResendVerdict::unchanged: break;
  }
  if (!resent.refusal.empty()) {
    log_refused_resend(service, lost, resent.refusal, followed.standing == AwaitedStanding::waiting);
  }
  return followed;
}

namespace {

// Tells of a release that failed, which the runtime pass repeats (journal_repair.h).
common::Status logged_release(const Service& service, std::string_view owner_id, std::string_view txid_hex,
                              common::Status released) {
  if (!released) {
    service.store().log().printf(
        "[WARN] merchant transfer {}: txid {}: what it held is not let go yet, the runtime pass tries again: {}",
        owner_id, txid_hex, released.error());
  }
  return released;
}

}  // namespace

common::Status release_ended_tx(const Service& service, const WalletRecord& wallet, std::string_view owner_id,
                                const wallet::Hash32& txid, const rpcclient::TxStatus& status) {
  // A folder that cannot be checked is tried all the same: its failure is said and tried again.
  if (auto held = wallet_secrets_available(wallet); held && !*held) return {};
  const wallet::WalletRef ref = service.wallet_ref(wallet);
  common::Status closed = wallet::update_sent_murok_native_state(ref.dir, txid, wallet::kSentStateRejected,
                                                                 status.location, status.reason, ref.options);
  const common::Status cleared = wallet::clear_ring_wallet_frozen_for_tx(ref.dir, txid, ref.options);
  if (closed) closed = cleared;
  return logged_release(service, owner_id, common::to_hex(txid), std::move(closed));
}

common::Status release_canceled_tx(const Service& service, const WalletRecord& wallet, std::string_view owner_id,
                                   std::string_view txid_hex) {
  return logged_release(service, owner_id, txid_hex,
                        cancel_wallet_tx_locks(service, service.wallet_ref(wallet).dir.string(), txid_hex));
}

}  // namespace tarvel::merchant
