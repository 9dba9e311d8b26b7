#pragma once
// Letting go, for certain, of what a merchant wallet's send journal holds for sends that nothing
// awaits any more.
//
// What ends a transfer, a split child, a recorded final or a preparation stage lets go of its
// transaction's journal entry and frozen inputs in the same step (release_ended_tx,
// cancel_wallet_tx_locks). When such a write fails, or the service stops between the end and the
// release, the entry stays open and its inputs frozen with nothing left to end them, and a frozen
// output holds back every later prepared payout and maintenance of its wallet. So each runtime pass
// walks every open entry ("built", "sending", "pending": all of them, not only the newest) of each
// wallet whose files the service holds, and asks which of the merchant's records name its
// transaction (tx_records.h):
// - an open transfer, split child, recorded final or current preparation stage: its own refresh or
//   advance follows it, and it is left alone;
// - otherwise a failed or canceled transfer, a failed split child, a dropped final, an abandoned
//   stage or a canceled transfer's stage: the entry is closed as the ending would have closed it
//   (failed: "rejected" with the record's last status and error, and the frozen marks its claim
//   holds cleared; canceled: as cancel_wallet_tx_locks), once the node, asked first, does not hold
//   it. Held, or no answer, leaves it for the next pass; that the record and the node disagree is
//   logged once. It is never sent again. But a failed payout said to be paid whose entry the sync
//   reopened as its block left the chain (its reopen time recorded) is judged by the node each pass:
//   a block holding it is left to the mined-sends pass (it is paid); a final refusal, or the node
//   holding it nowhere while the wallet records one of its inputs spent on chain by another
//   transaction (wallet::input_spent_elsewhere) or two hours after the reopen (the bound when nothing
//   else settles it), has its row say it is paid no more, then the entry and input let go; any other
//   answer (the pool, a passing refusal, "not_found") has its row say it may be mined again
//   (mined_sends.h: tell_verdict, payout_verdicts.h), its entry and input held. One reopened by a
//   version that did not record when is said to be paid no more once the node does not hold it, as
//   before;
// - otherwise (no record, or only records that await it no more: a confirmed transfer whose block
//   left the chain, a stage of a transfer that finished preparing): the wallet's own rule, as its
//   sync applies it: one the node lost is sent again when due (wallet::resend_if_lost; at once when
//   the node's last word before this pass's refresh of the journal was that it held it), closed at a
//   final refusal or at a refusal about it two hours after it was made or its block left, and the
//   node's answer settles it (wallet::refresh_ring_wallet_tx_status). Before that rule lets go of
//   the entry of a confirmed payout (a transfer, split child or final) whose block left the chain,
//   the payout's row, still "confirmed", says it is not paid now.
// Every refresh of the journal in the service (its sync, its balance read) leaves such reopened
// entries to this repair (refresh_sent_transactions, wallet::reopened_pending), so that it does not
// let go of one first. Another process on the wallet's folder (a ringwallet-sync run by hand) may
// still close one "rejected" by the wallet's own rule; so each pass also looks at the reopened
// entries closed "rejected" and judges them as it judges open ones: once the node refuses one for
// good, or holds it nowhere while another transaction's spend of its input is recorded or two hours
// after its block left, the payout's row says what a close by this pass would have said first (a
// failed payout said to be paid is paid no more, a confirmed one is not paid now; one line each);
// until then a failed payout's row says it may be mined again. Nothing is remembered of what was
// told: each pass reads the records naming each such entry as they stand, and asks the node only of
// one whose row does not say its verdict yet.
// Before that, what the chain mined of the wallet's sends is settled (mined_sends.h), and a failed
// payout found mined is said to be paid.
// Every write that fails is logged with the record and the txid and tried again next pass. A wallet
// whose files cannot be checked is skipped for the pass, with a line.
//
// Threading: the work is decided without the lease, from the node's answers: the wallet's lease
// (kind "journal-repair") is taken only when an answer, or a re-send that is due, calls for a write
// in the wallet, so a pass over a wallet whose entries the pool holds, whose re-sends are not due,
// or whose node does not answer takes no lease and adds no job row. Inside the lease the work is
// decided again.

#include <map>
#include <string>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// The node's last word on a journal entry, as the entry held it.
struct LastWord {
  std::string last_status;
  std::string last_error;
};
using LastWords = std::map<wallet::Hash32, LastWord>;

// The last words of the wallet's open entries as its journal holds them now: read before a sync's
// refresh overwrites them, for the repair's at-once rule. Empty for a wallet whose files the service
// does not hold. Errors: the files' check, the wallet's opening, the journal's listing.
[[nodiscard]] common::Result<LastWords> read_last_words(const Service& service, const WalletRecord& wallet);

// The journal work of one wallet record, as above; nothing for a wallet whose files the service
// does not hold. `before_sync` holds the node's last words on the open entries from before this
// pass's refresh of the journal (read_last_words, read before that sync); an entry without one is
// judged by its own. Errors: the wallet's journal that cannot be read, the store's, the lease's, a
// mined send's write.
[[nodiscard]] common::Status repair_wallet_journal(const Service& service, const WalletRecord& wallet,
                                                   const LastWords& before_sync);

}  // namespace tarvel::merchant
