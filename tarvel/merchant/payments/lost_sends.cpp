#include "tarvel/merchant/payments/lost_sends.h"

#include <utility>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

// The node's view of the transaction when it holds it (in its pool or a block).
std::optional<rpcclient::TxStatus> held_by_node(const Service& service, const wallet::Hash32& txid) {
  auto status = service.rpc().get_tx_status(txid);
  if (!status || !wallet::node_holds(status->location)) return std::nullopt;
  return std::move(*status);
}

// The journal's entry of the transaction, written from the caller's record first when the journal
// lacks it; nullopt when there is nothing to send from.
std::optional<wallet::SentTransaction> journal_entry(const Service& service, const wallet::WalletRef& ref,
                                                     const LostTx& lost) {
  auto found = wallet::find_sent_murok_native(ref.dir, lost.txid, ref.options);
  if (!found) return std::nullopt;
  if (*found) return std::move(**found);
  if (!lost.entry_if_missing) return std::nullopt;
  std::optional<wallet::SentTransaction> entry = lost.entry_if_missing();
  if (!entry || common::trim_space(entry->raw_tx_hex).empty()) return std::nullopt;
  if (auto recorded = wallet::record_sent_murok_native(ref.dir, *entry, ref.options); !recorded) {
    service.store().log().printf("[WARN] merchant transfer {}: txid {}: journal entry not written, not sent again: {}",
                                 lost.owner_id, common::to_hex(lost.txid), recorded.error());
    return std::nullopt;
  }
  // Its inputs are this transaction's again, whatever released their claim meanwhile.
  if (auto held = wallet::hold_sent_inputs(ref.dir, lost.txid, ref.options); !held) {
    service.store().log().printf("[WARN] merchant transfer {}: txid {}: inputs not held again: {}", lost.owner_id,
                                 common::to_hex(lost.txid), held.error());
  }
  return entry;
}

ResendOutcome resend_in_lease(const Service& service, const LostTx& lost) {
  // A creation that held the lease until now may have broadcast it meanwhile.
  if (auto held = held_by_node(service, lost.txid)) return {ResendVerdict::held, std::move(*held)};
  const wallet::WalletRef ref = service.wallet_ref(lost.wallet);
  auto entry = journal_entry(service, ref, lost);
  if (!entry || !wallet::may_send_again(*entry) || common::trim_space(entry->raw_tx_hex).empty() ||
      !wallet::rebroadcast_due(*entry, service.now().unix_seconds())) {
    return {};
  }
  const std::string txid_hex = common::to_hex(lost.txid);
  common::Logger& log = service.store().log();
  auto sent = wallet::send_and_check(service.rpc(), entry->raw_tx_hex, service.store().clock());
  const std::string refusal = sent ? std::string() : sent.error().message();
  if (auto noted = wallet::note_murok_native_rebroadcast(ref.dir, lost.txid, refusal, ref.options); !noted) {
    log.printf("[WARN] merchant transfer {}: txid {}: re-send not recorded: {}", lost.owner_id, txid_hex,
               noted.error());
  }
  if (sent) {
    log.printf("merchant transfer {}: sent txid {} again: the node had lost it", lost.owner_id, txid_hex);
    rpcclient::TxStatus status{.state = broadcast_text(*sent, "state"),
                               .location = broadcast_text(*sent, "location"),
                               .txid = txid_hex,
                               .reason = broadcast_text(*sent, "reason")};
    if (status.location.empty()) status.location = status.state;
    return {ResendVerdict::held, std::move(status)};
  }
  log.printf("merchant transfer {}: sent txid {} again: the node had lost it and refused it: {}", lost.owner_id,
             txid_hex, refusal);
  const std::optional<rpcclient::TxRefusal> kind = rpcclient::tx_refusal_of(sent.error());
  // Only the node's own answer counts: a lost answer may have reached it.
  if (!kind) return {};
  if (auto held = held_by_node(service, lost.txid)) return {ResendVerdict::held, std::move(*held)};
  if (*kind == rpcclient::TxRefusal::key_image_in_pool) return {};
  return {ResendVerdict::refused,
          rpcclient::TxStatus{
              .state = "failed", .location = std::string(wallet::kResendRefusedStatus), .txid = txid_hex, .reason = refusal}};
}

}  // namespace

ResendOutcome resend_lost_tx(const Service& service, const LostTx& lost) {
  WalletLocks& locks = service.wallet_locks();
  if (locks.held_by_this_thread(lost.wallet.id)) return resend_in_lease(service, lost);
  ResendOutcome outcome;
  (void)locks.with_wallet_workflow_lock(lost.wallet.id, "resend", lost.owner_id, [&](std::string_view) {
    outcome = resend_in_lease(service, lost);
    return WorkflowResult{};
  });
  return outcome;
}

}  // namespace tarvel::merchant
