#pragma once
// A send the service gave up on can still be mined: a payout dropped at two hours, or refused for a
// passing reason, may sit in the pool of a peer that kept it. Its transfer says "failed" and its
// journal entry was closed "rejected", so nothing asks the node about it again; only the wallet's
// sync, which marks an output spent by the transaction whose key image the chain holds, sees it.
// What the sync marks spent is so followed here, from the chain and not from the entries' states:
// each runtime pass looks at the journal entries whose transaction spent an output recorded spent
// above the wallet's settled height (less wallet::kSyncReorgDepth, as a switch of branch may record
// a spend again lower; a sync that follows a deeper switch below that window brings the settled
// height down to where it stopped), read through an index on the spend height, whatever their
// state; an entry an open record awaits is left to that record. Of the others:
// - one a failed transfer, failed split child or dropped final names (a record that pays a
//   recipient) is said to be paid, once: first its row, which keeps "failed" (a final state; no
//   event), takes the node's location kMinedLocation and the words of
//   PayoutVerdict::paid_after_failure (payout_verdicts.h); then, only if that write changed the
//   row's words, a [WARN] line says the same; then its entry is settled;
// - one a confirmed payout names whose row says it was refused after its block left the chain
//   (PayoutVerdict::refused_after_left) is said to be paid again the same way
//   (PayoutVerdict::mined_again; its row keeps "confirmed");
// - any other (a preparation stage, a canceled record's, no record) has its entry settled only.
// A split child's row takes the words, and its parent's last error is composed again from its
// children in the same transaction (split_parent_error), so the payout's own answers show it.
// A payout said to be paid whose block then leaves the chain is judged again by the journal repair,
// from the entry the sync reopened (journal_repair.h: tell_verdict), until a block holds it again.
// Settled means "confirmed" with its inputs spent, as the wallet's refresh settles a mined send
// (wallet::settle_mined_send). Each step is written before the next, so a stop between two repeats
// only what did not happen. The settled height moves to the greatest spend height seen once every
// send found was told and settled.
//
// Threading: the merchant's rows are written without the wallet's lease (the store checks the
// state), the wallet's entries under it (journal_repair.h takes it when there is something to write).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/payments/tx_records.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// One send the chain mined that no open record awaits.
struct MinedSend {
  wallet::SpendingSend spend;
  TxRecords records;
};

// What one look at a wallet's spends found.
struct MinedSends {
  std::vector<MinedSend> sends;
  std::uint64_t settled_height = 0;  // the wallet's, as read
  std::uint64_t seen_height = 0;     // the greatest spend height found, or settled_height
};

// The sends of the wallet's open `store` the chain mined above the settled height (see above), with
// the records naming each, those an open record awaits left out. Reads only. Errors: the wallet's,
// the merchant store's.
[[nodiscard]] common::Result<MinedSends> find_mined_sends(const Service& service, wallet::SQLiteStore& store);

// Says, of each send of `mined` whose record is to be told (above), that it is paid: its row, then
// the line when the row's words changed. Errors: the first write that failed (the others are tried).
[[nodiscard]] common::Status tell_mined_payouts(const Service& service, const MinedSends& mined);

// Whether `records` name a failed payout said to be paid by its transaction `txid_hex`, or said to
// be so until its block left the chain (PayoutVerdict::paid_after_failure, may_be_mined_again).
bool said_paid(const TxRecords& records, std::string_view txid_hex);

// The row of the final record `records` names (failed or confirmed; a split child's row, its parent
// composed again) says `verdict` of its transaction `txid_hex` with the node's `location` (a split
// child keeps none), and, only if that changed the row's words, a [WARN] line says the same, with
// `why` after the words: a change of location alone is written without one. Errors: the store's.
[[nodiscard]] common::Status tell_verdict(const Service& service, const TxRecords& records, std::string_view txid_hex,
                                          PayoutVerdict verdict, std::string_view location, std::string_view why = {});

// Whether an entry of `mined` is still to be settled in the wallet.
bool entries_to_settle(const MinedSends& mined);

// Settles each entry of `mined` not yet settled. REQUIRES: the wallet's lease is held when
// entries_to_settle. Errors: the first write that failed (the others are tried).
[[nodiscard]] common::Status settle_mined_sends(wallet::SQLiteStore& store, const MinedSends& mined);

// Moves the wallet's settled height to the spends `mined` saw, once each of them was told and settled.
[[nodiscard]] common::Status record_settled_height(wallet::SQLiteStore& store, const MinedSends& mined);

}  // namespace tarvel::merchant
