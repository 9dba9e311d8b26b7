#include "tarvel/merchant/payments/journal_repair.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/mutex.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/mined_sends.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/payments/tx_records.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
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
  // The sync reopened the entry as its block left the chain (by a version that records when).
  bool reopened() const { return entry.reopened_at != 0; }
  // A failed payout said to be paid whose block left the chain: judged by the node until a block holds
  // it again or it is paid no more, and never sent again.
  bool paid_whose_block_left() const { return reopened() && said_paid(records, common::to_hex(entry.txid)); }
  // A confirmed payout whose block left the chain: what closes its entry is said on its row first.
  bool confirmed_whose_block_left() const {
    return reopened() && records.standing == Standing::confirmed && records.pays_recipient();
  }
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

// Whether the look at the wallet's spends this pass found the send `txid`: it is settled apart.
bool found_mined(const MinedSends& mined, const wallet::Hash32& txid) {
  return std::ranges::any_of(mined.sends, [&](const MinedSend& send) { return send.spend.entry.txid == txid; });
}

// The open entries of the wallet's journal that no open record awaits, but for `mined` (settled
// apart).
common::Result<std::vector<Work>> work_of(const Service& service, wallet::SQLiteStore& store,
                                          const LastWords& before_sync, const MinedSends& mined) {
  auto entries = store.list_sent_transactions_in(kInFlight);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Work> work;
  for (wallet::SentTransaction& entry : *entries) {
    if (found_mined(mined, entry.txid)) continue;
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

// How a reopened send ended for good (ended_after_left): with the spend of its input on chain by
// another transaction when the wallet records one.
struct EndedAfterLeft {
  std::optional<wallet::ChainSpend> spent_elsewhere;

  // What the line telling it adds after its ending: "; its input was spent on chain by txid <hex>
  // at height <h>", or nothing.
  std::string said() const {
    if (!spent_elsewhere) return {};
    return fmt::format("; its input was spent on chain by txid {} at height {}", common::to_hex(spent_elsewhere->txid),
                       spent_elsewhere->height);
  }
};

// Whether the node's answer `status` ends the reopened send `entry` of the wallet's open `store` for
// good, and how: held neither in a block nor in the pool, it is refused at a final stage, or one of
// its inputs is recorded spent on chain by another transaction (wallet::input_spent_elsewhere: it
// can never be mined while that block stands), or kRefusedSendGiveUp has passed since its block
// left, as the wallet gives up a send (the bound when nothing else settles it). Anything short of
// that may still be mined: a switch parks the transactions of the blocks that left and offers them
// again. A block or the pool holding it ends nothing, whatever the wallet records.
std::optional<EndedAfterLeft> ended_after_left(const Service& service, wallet::SQLiteStore& store,
                                               const wallet::SentTransaction& entry,
                                               const rpcclient::TxStatus& status) {
  if (wallet::node_holds(status.location)) return std::nullopt;
  const bool refused_for_good =
      status.location == "rejected" && rpcclient::refusal_standing(status.reason) == rpcclient::RefusalStanding::final;
  const bool given_up = service.now().unix_seconds() - entry.reopened_at >= wallet::kRefusedSendGiveUp.count();
  // A read that fails knows of no spend: the next pass reads again.
  auto spent = wallet::input_spent_elsewhere(store, entry.txid);
  EndedAfterLeft ended{.spent_elsewhere = spent ? *spent : std::nullopt};
  if (!refused_for_good && !given_up && !ended.spent_elsewhere) return std::nullopt;
  return ended;
}

// Whether a failed payout said to be paid whose block left the chain (work.paid_whose_block_left) is
// paid no more by the node's answer `status` (ended_after_left), and how. A block holding it is left
// to the mined-sends pass, which says it is paid once the sync records its spend; anything else that
// does not end it (the pool, a passing refusal, "not_found" within two hours of its block's leaving
// while no other spend of its input is recorded) may still be mined, and its row says so now (no
// lease: the merchant's row alone is written).
std::optional<EndedAfterLeft> judged_paid_no_more(const Service& service, wallet::SQLiteStore& store, const Work& work,
                                                  const rpcclient::TxStatus& status) {
  if (status.location == "chain" || status.location == wallet::kMinedLocation) return std::nullopt;
  if (auto ended = ended_after_left(service, store, work.entry, status)) return ended;
  (void)tell_verdict(service, work.records, common::to_hex(work.entry.txid), PayoutVerdict::may_be_mined_again,
                     status.location);
  return std::nullopt;
}

// Whether the node's answer now calls for a write in the wallet for `work`: an ended record's entry
// the node does not hold is closed (a payout said to be paid whose block left, once it is paid no
// more); by the wallet's own rule, a re-send that is due or an answer that changes the entry. No
// answer calls for nothing.
bool calls_for_write(const Service& service, const WalletRecord& wallet, wallet::SQLiteStore& store, const Work& work) {
  auto status = service.rpc().get_tx_status(work.entry.txid);
  if (!status) return false;
  if (work.paid_whose_block_left()) return judged_paid_no_more(service, store, work, *status).has_value();
  if (work.ended()) return !node_holds_ended(service, wallet, work, *status);
  return wallet::resend_timing_by_node(work.to_resend(), *status, service.now().unix_seconds()) !=
             wallet::ResendTiming::not_due ||
         wallet::refresh_would_change(store, work.entry, *status, service.wallet_options());
}

// Closes the entry of a transaction an ended record names, as its ending would have, once the
// node does not hold it; a payout said to be paid whose block left the chain only once it is paid
// no more (judged_paid_no_more).
void close_ended(const Service& service, const WalletRecord& wallet, wallet::SQLiteStore& store, const Work& work) {
  auto status = service.rpc().get_tx_status(work.entry.txid);
  if (!status) return;
  std::optional<EndedAfterLeft> paid_ended;
  if (work.paid_whose_block_left()) {
    paid_ended = judged_paid_no_more(service, store, work, *status);
    if (!paid_ended) return;
  } else if (node_holds_ended(service, wallet, work, *status)) {
    return;
  }
  const std::string txid_hex = common::to_hex(work.entry.txid);
  const bool canceled = work.records.standing == Standing::canceled;
  TxRecords records = work.records;
  // A payout said to be paid whose block left the chain (an entry without a reopen time too, reopened
  // by a version that did not record it): it is paid no more, first on its row.
  if (said_paid(records, txid_hex)) {
    if (!tell_verdict(service, records, txid_hex, PayoutVerdict::paid_no_more, status->location,
                      paid_ended ? paid_ended->said() : std::string())) {
      return;
    }
    records.last_status = status->location;
    records.last_error = verdict_sentence(PayoutVerdict::paid_no_more, txid_hex);
  }
  // As the ending would have let go of it; a failure is logged there and tried again next pass.
  const common::Status let_go =
      canceled ? release_canceled_tx(service, wallet, records.record_id, txid_hex)
               : release_ended_tx(service, wallet, records.record_id, work.entry.txid,
                                  {.state = "failed", .location = records.last_status, .reason = records.last_error});
  if (!let_go) return;
  service.store().log().printf(
      "merchant wallet {}: txid {} of {} transfer {}: journal entry closed and its inputs let go", wallet.id, txid_hex,
      canceled ? kTransferCanceled : kTransferFailed, work.records.record_id);
}

// Before the wallet's rule lets go of the entry of a confirmed payout whose block left the chain,
// its row says the payout is not paid now, with the node's `location`; whether the rule may go on.
bool told_before_let_go(const Service& service, const Work& work, std::string_view location) {
  if (!work.confirmed_whose_block_left()) return true;
  return tell_verdict(service, work.records, common::to_hex(work.entry.txid), PayoutVerdict::refused_after_left,
                      location)
      .has_value();
}

// The wallet's own rule for an entry no open record follows, as its sync applies it: one the node
// lost is sent again (wallet::resend_if_lost, judged by the node's last word before this pass's
// refresh) and closed when its refusal ends it, then the node's answer settles the entry
// (wallet::refresh_ring_wallet_tx_status); a confirmed payout's row is told before either lets go
// of its entry.
void follow_as_the_wallet_does(const Service& service, const WalletRecord& wallet, wallet::SQLiteStore& store,
                               const Work& work) {
  const std::string txid_hex = common::to_hex(work.entry.txid);
  common::Logger& log = service.store().log();
  if (auto tried = wallet::resend_if_lost(service.rpc(), store, work.to_resend(), service.now().unix_seconds())) {
    if (tried->sent) {
      log.printf("merchant wallet {}: sent txid {} again{}", wallet.id, txid_hex,
                 wallet::resend_cause(tried->at_once, tried->asked));
    } else {
      log.printf("merchant wallet {}: sent txid {} again: the node refused it: {}{}", wallet.id, txid_hex,
                 tried->sent.error(),
                 tried->ended ? "; refused for good: its journal entry is closed and its inputs let go" : "");
    }
    if (tried->ended) {
      if (!told_before_let_go(service, work, wallet::kResendRefusedStatus)) return;
      (void)wallet::close_refused_resend(store, *tried);
    }
  }
  auto entry = store.find_sent_transaction(work.entry.txid);
  if (!entry || !*entry) return;
  auto status = service.rpc().get_tx_status(work.entry.txid);
  if (!status) return;
  const wallet::WalletOptions& options = service.wallet_options();
  if (wallet::refresh_would_close(store, **entry, *status, options) &&
      !told_before_let_go(service, work, status->location)) {
    return;
  }
  (void)wallet::refresh_ring_wallet_tx_status(store, **entry, *status, options);
}

// Tells what a reopened entry that another process closed by the wallet's own rule (a
// ringwallet-sync or -send run by hand on the shop's folder: "rejected", its input freed) means for
// the payout naming it, since this pass follows open entries only. It is judged as the pass judges
// an open one, each pass, by what the payout's row says now: a failed payout said to be paid is paid
// no more, and a confirmed one not yet said refused is refused, once the node's answer ends the send
// (ended_after_left); until then a failed payout's row says it may be mined again
// (judged_paid_no_more), and a confirmed one's waits. A row that says the verdict already, or has
// nothing to tell (its own failure, a stage's, a canceled or open record's), costs no question to
// the node. A send the mined-sends look of this pass found (`mined`) is left to it. Only the
// merchant's row is written: no lease. Errors: the wallet's listing, the merchant store's reads.
common::Status tell_closed_elsewhere(const Service& service, wallet::SQLiteStore& store, const MinedSends& mined) {
  auto listed = store.list_reopened_sent_transactions_in(wallet::kSentStateRejected);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<wallet::SentTransaction> entries;
  std::vector<std::string> txids;
  for (wallet::SentTransaction& entry : *listed) {
    if (found_mined(mined, entry.txid)) continue;
    txids.push_back(common::to_hex(entry.txid));
    entries.push_back(std::move(entry));
  }
  // Read at once: a wallet may hold many such entries, and each pass reads them all.
  auto records = records_naming_txs(service, txids);
  if (!records) return std::unexpected(std::move(records.error()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& txid_hex = txids[i];
    const Work work{.entry = std::move(entries[i]), .records = records->at(txid_hex)};
    const bool paid = work.paid_whose_block_left();
    const bool confirmed = work.confirmed_whose_block_left() &&
                           verdict_in(work.records.last_error, txid_hex) != PayoutVerdict::refused_after_left;
    if (!paid && !confirmed) continue;
    auto status = service.rpc().get_tx_status(work.entry.txid);
    if (!status) continue;
    const std::optional<EndedAfterLeft> ended = paid ? judged_paid_no_more(service, store, work, *status)
                                                     : ended_after_left(service, store, work.entry, *status);
    if (!ended) continue;
    const std::string why = fmt::format(" (its journal entry was closed outside merchantd; the node: {}){}",
                                        status->location, ended->said());
    // A write that fails is logged there, and the next pass, reading the row as it stands, tells it.
    (void)tell_verdict(service, work.records, txid_hex,
                       paid ? PayoutVerdict::paid_no_more : PayoutVerdict::refused_after_left, status->location, why);
  }
  return {};
}

common::Result<wallet::OpenedWallet> open_wallet(const Service& service, const WalletRecord& wallet) {
  const wallet::WalletRef ref = service.wallet_ref(wallet);
  return wallet::open_ring_sqlite(ref.dir, ref.options);
}

// The mined sends of the wallet's open `store` told (a send found since the last look is told
// before its entry is settled) and settled, and the settled height moved once all of that held.
// REQUIRES: the wallet's lease when entries_to_settle.
common::Status settle_mined(const Service& service, wallet::SQLiteStore& store, const MinedSends& mined) {
  common::Status done = tell_mined_payouts(service, mined);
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
      close_ended(service, wallet, store, one);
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
  common::Status told;     // of the reopened entries another process closed
  {
    auto opened = open_wallet(service, wallet);
    if (!opened) return std::unexpected(std::move(opened.error()));
    wallet::SQLiteStore& store = *opened->store;
    auto mined = find_mined_sends(service, store);
    if (!mined) return std::unexpected(std::move(mined.error()));
    writes = entries_to_settle(*mined);
    if (!writes) settled = settle_mined(service, store, *mined);
    told = tell_closed_elsewhere(service, store, *mined);
    auto work = work_of(service, store, before_sync, *mined);
    if (!work) return std::unexpected(std::move(work.error()));
    for (const Work& one : *work) writes = calls_for_write(service, wallet, store, one) || writes;
  }
  if (writes) {
    const WorkflowResult leased = service.wallet_locks().with_wallet_workflow_lock(
        wallet.id, "journal-repair", "", [&](std::string_view) -> WorkflowResult {
          if (auto done = do_work(service, wallet, before_sync); !done) return {.error = std::move(done.error())};
          return {};
        });
    if (leased.error) return std::unexpected(*leased.error);
  }
  return settled ? told : settled;
}

}  // namespace tarvel::merchant
