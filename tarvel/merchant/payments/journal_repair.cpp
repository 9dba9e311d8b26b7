#include "tarvel/merchant/payments/journal_repair.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/mutex.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/mined_sends.h"
#include "tarvel/merchant/payments/tx_records.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

using Standing = TxRecords::Standing;

// The journal states of a send the node has not settled.
constexpr std::string_view kInFlight[] = {wallet::kSentStateBuilt, wallet::kSentStateSending,
                                          wallet::kSentStatePending};

// The transactions whose record and node were reported to disagree, so each is reported once.
// Kept for the service's life, behind a mutex of its own as every feature's state is.
class Disagreements {
 public:
  // Whether this is the first report of `txid_hex`.
  bool first(std::string_view txid_hex) {
    common::MutexLock lock(mu_);
    return reported_.emplace(txid_hex).second;
  }

 private:
  common::Mutex mu_;
  std::set<std::string, std::less<>> reported_ GUARDED_BY(mu_);  // only grows
};

// One open entry no open record awaits, as the journal holds it, what names it, and the node's last
// word on it from before this pass's refresh of the journal when there is one.
struct Work {
  wallet::SentTransaction entry;
  TxRecords records;
  std::optional<LastWord> before_sync{};

  bool ended() const { return records.standing == Standing::failed || records.standing == Standing::canceled; }
  // The entry as a re-send judges it: by the node's last word before the refresh overwrote it.
  wallet::SentTransaction to_resend() const {
    wallet::SentTransaction judged = entry;
    if (before_sync) {
      judged.last_status = before_sync->last_status;
      judged.last_error = before_sync->last_error;
    }
    return judged;
  }
};

// The open entries of the wallet's journal that no open record awaits, but for `mined` (settled
// apart).
common::Result<std::vector<Work>> work_of(const Service& service, wallet::SQLiteStore& store,
                                          const LastWords& before_sync, const MinedSends& mined) {
  auto entries = store.list_sent_transactions_in(kInFlight);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Work> work;
  for (wallet::SentTransaction& entry : *entries) {
    const bool settled_apart =
        std::ranges::any_of(mined.sends, [&](const MinedSend& send) { return send.spend.entry.txid == entry.txid; });
    if (settled_apart) continue;
    auto records = records_naming_tx(service, common::to_hex(entry.txid));
    if (!records) return std::unexpected(std::move(records.error()));
    if (records->standing == Standing::awaited) continue;
    std::optional<LastWord> word;
    if (const auto said = before_sync.find(entry.txid); said != before_sync.end()) word = said->second;
    work.push_back({std::move(entry), std::move(*records), std::move(word)});
  }
  return work;
}

// Whether the node holds the ended record's transaction by `status`; said once when it does.
bool node_holds_ended(const Service& service, const WalletRecord& wallet, const Work& work,
                      const rpcclient::TxStatus& status) {
  if (!wallet::node_holds(status.location)) return false;
  const std::string txid_hex = common::to_hex(work.entry.txid);
  if (service.feature_state<Disagreements>().first(txid_hex)) {
    service.store().log().printf(
        "[WARN] merchant wallet {}: txid {}: transfer {} is {} but the node holds it ({}); its journal "
        "entry stays open",
        wallet.id, txid_hex, work.records.record_id,
        work.records.standing == Standing::canceled ? kTransferCanceled : kTransferFailed, status.location);
  }
  return true;
}

// Whether the node's answer now calls for a write in the wallet for `work`: an ended record's entry
// the node does not hold is closed; by the wallet's own rule, a re-send that is due or an answer
// that changes the entry. No answer calls for nothing.
bool calls_for_write(const Service& service, const WalletRecord& wallet, wallet::SQLiteStore& store, const Work& work) {
  auto status = service.rpc().get_tx_status(work.entry.txid);
  if (!status) return false;
  if (work.ended()) return !node_holds_ended(service, wallet, work, *status);
  return wallet::resend_timing_by_node(work.to_resend(), *status, service.now().unix_seconds()) !=
             wallet::ResendTiming::not_due ||
         wallet::refresh_would_change(store, work.entry, *status, service.wallet_options());
}

// Closes the entry of a transaction an ended record names, as its ending would have, once the
// node does not hold it.
void close_ended(const Service& service, const WalletRecord& wallet, const Work& work) {
  auto status = service.rpc().get_tx_status(work.entry.txid);
  if (!status || node_holds_ended(service, wallet, work, *status)) return;
  const std::string txid_hex = common::to_hex(work.entry.txid);
  const bool canceled = work.records.standing == Standing::canceled;
  TxRecords records = work.records;
  // A payout said to be paid whose block left the chain: it is paid no more, first on its row.
  if (said_paid(records, txid_hex)) {
    if (!tell_paid_no_more(service, records, txid_hex, status->location)) return;
    records.last_status = status->location;
    records.last_error = paid_no_more(txid_hex);
  }
  // As the ending would have let go of it; a failure is logged there and tried again next pass.
  const common::Status let_go =
      canceled ? release_canceled_tx(service, wallet, records.record_id, txid_hex)
               : release_ended_tx(service, service.wallet_ref(wallet), records.record_id, work.entry.txid,
                                  {.state = "failed", .location = records.last_status, .reason = records.last_error});
  if (!let_go) return;
  service.store().log().printf(
      "merchant wallet {}: txid {} of {} transfer {}: journal entry closed and its inputs let go", wallet.id, txid_hex,
      canceled ? kTransferCanceled : kTransferFailed, work.records.record_id);
}

// The wallet's own rule for an entry no open record follows, as its sync applies it: one the node
// lost is sent again (wallet::rebroadcast_if_lost, judged by the node's last word before this pass's
// refresh), then the node's answer settles the entry (wallet::refresh_ring_wallet_tx_status).
void follow_as_the_wallet_does(const Service& service, const WalletRecord& wallet, wallet::SQLiteStore& store,
                               const Work& work) {
  const std::string txid_hex = common::to_hex(work.entry.txid);
  common::Logger& log = service.store().log();
  if (auto tried = wallet::rebroadcast_if_lost(service.rpc(), store, work.to_resend(), service.now().unix_seconds())) {
    if (tried->sent) {
      log.printf("merchant wallet {}: sent txid {} again{}", wallet.id, txid_hex,
                 tried->at_once ? " at once: the node held it and lost it" : ": the node had lost it");
    } else {
      log.printf("merchant wallet {}: sent txid {} again: the node refused it: {}{}", wallet.id, txid_hex,
                 tried->sent.error(),
                 tried->ended ? "; refused for good: its journal entry is closed and its inputs let go" : "");
    }
  }
  auto entry = store.find_sent_transaction(work.entry.txid);
  if (entry && *entry)
    (void)wallet::refresh_ring_wallet_tx_status(service.rpc(), store, **entry, service.wallet_options());
}

common::Result<wallet::OpenedWallet> open_wallet(const Service& service, const WalletRecord& wallet) {
  const wallet::WalletRef ref = service.wallet_ref(wallet);
  return wallet::open_ring_sqlite(ref.dir, ref.options);
}

// The mined sends of the wallet's open `store` told (a send found since the last look is told
// before its entry is settled) and settled, and the settled height moved once all of that held.
// REQUIRES: the wallet's lease when entries_to_settle.
common::Status settle_mined(const Service& service, wallet::SQLiteStore& store, const MinedSends& mined) {
  common::Status done = tell_paid_after_failure(service, mined);
  if (auto settled = settle_mined_sends(store, mined); !settled && done) done = std::move(settled);
  if (!done) return done;
  return record_settled_height(store, mined);
}

// Inside the wallet's lease: the mined sends settled and the open entries' work done, each decided
// again on the journal as it stands now.
common::Status do_work(const Service& service, const WalletRecord& wallet, const LastWords& before_sync) {
  auto opened = open_wallet(service, wallet);
  if (!opened) return std::unexpected(std::move(opened.error()));
  wallet::SQLiteStore& store = *opened->store;
  auto mined = find_mined_sends(service, store);
  if (!mined) return std::unexpected(std::move(mined.error()));
  const common::Status settled = settle_mined(service, store, *mined);
  auto work = work_of(service, store, before_sync, *mined);
  if (!work) return std::unexpected(std::move(work.error()));
  for (const Work& one : *work) {
    if (one.ended()) {
      close_ended(service, wallet, one);
    } else {
      follow_as_the_wallet_does(service, wallet, store, one);
    }
  }
  return settled;
}

}  // namespace

common::Result<LastWords> read_last_words(const Service& service, const WalletRecord& wallet) {
  auto held = wallet_secrets_available(wallet);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return LastWords{};
  auto opened = open_wallet(service, wallet);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto entries = opened->store->list_sent_transactions_in(kInFlight);
  if (!entries) return std::unexpected(std::move(entries.error()));
  LastWords words;
  for (wallet::SentTransaction& entry : *entries) {
    words.emplace(entry.txid, LastWord{std::move(entry.last_status), std::move(entry.last_error)});
  }
  return words;
}

common::Status repair_wallet_journal(const Service& service, const WalletRecord& wallet, const LastWords& before_sync) {
  auto held = wallet_secrets_available(wallet);
  if (!held) {
    service.store().log().printf("[WARN] merchant wallet {}: journal not repaired this pass: {}", wallet.id,
                                 held.error());
    return {};
  }
  if (!*held) return {};
  // Decided without the lease: a journal with nothing to write costs no lease and no job row.
  bool writes = false;
  common::Status settled;  // of the mined sends whose entries need no lease
  {
    auto opened = open_wallet(service, wallet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    wallet::SQLiteStore& store = *opened->store;
    auto mined = find_mined_sends(service, store);
    if (!mined) return std::unexpected(std::move(mined.error()));
    writes = entries_to_settle(*mined);
    if (!writes) settled = settle_mined(service, store, *mined);
    auto work = work_of(service, store, before_sync, *mined);
    if (!work) return std::unexpected(std::move(work.error()));
    for (const Work& one : *work) writes = calls_for_write(service, wallet, store, one) || writes;
  }
  if (!writes) return settled;
  const WorkflowResult leased = service.wallet_locks().with_wallet_workflow_lock(
      wallet.id, "journal-repair", "", [&](std::string_view) -> WorkflowResult {
        if (auto done = do_work(service, wallet, before_sync); !done) return {.error = std::move(done.error())};
        return {};
      });
  if (leased.error) return std::unexpected(*leased.error);
  return settled;
}

}  // namespace tarvel::merchant
