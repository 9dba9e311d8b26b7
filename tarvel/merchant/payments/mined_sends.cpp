/*
 * Reads which journaled sends the wallet's chain data shows as mined, corrects the merchant rows
 * that still deny the payment, then closes the journal entries. find_mined_sends gathers each send
 * with its records into a MinedSends, and the other steps work from that snapshot. The order is
 * find, tell, settle, then record the height: recording it earlier would let later passes start
 * above a send whose row or entry was not written. Repeating a pass is harmless to rows, because
 * the tell helpers compare the stored row with the new words inside a transaction and write only a
 * difference.
 */
#include "tarvel/merchant/payments/mined_sends.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/hex.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::merchant {
namespace {

using Standing = TxRecords::Standing;

// What the row of a record naming a send the chain mined is to say, if anything: a failed payout is
// paid after all, and a confirmed one said refused after its block left is paid again.
std::optional<PayoutVerdict> verdict_when_mined(const TxRecords& records, std::string_view txid_hex) {
  // A record that pays no recipient, such as a preparation stage, gets no verdict, so its entry is
  // settled without touching a row.
  if (!records.pays_recipient()) return std::nullopt;
  // The row's present words are not consulted, so a failed payout gets this verdict on every look;
  // the comparison in tell_on_transfer or tell_on_child is what stops a second write and log line.
  if (records.standing == Standing::failed) return PayoutVerdict::paid_after_failure;
  if (records.standing == Standing::confirmed &&
      verdict_in(records.last_error, txid_hex) == PayoutVerdict::refused_after_left) {
    return PayoutVerdict::mined_again;
  }
  return std::nullopt;
}

std::optional<PayoutVerdict> verdict_when_mined(const MinedSend& send) {
  return verdict_when_mined(send.records, common::to_hex(send.spend.entry.txid));
}

bool settled(const MinedSend& send) { return send.spend.entry.state == wallet::kSentStateConfirmed; }

// What a telling changed of a row.
enum class Told { nothing, location, words };

// What the record's row is to say of its transaction: the node's location and the words, on a row in
// `state` (a final one: nothing else is told).
struct Telling {
  std::string_view state;
  std::string_view location;
  std::string error;
};

// The transfer's row says `telling`; what that changed.
common::Result<Told> tell_on_transfer(Db db, std::string_view transfer_id, const Telling& telling) {
  Told told = Told::nothing;
  auto written = db.atomically([&](Db tx) -> common::Status {
    auto transfer = get_transfer(tx, transfer_id);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    // The row is read again inside the transaction: if it is gone or has left the expected state,
    // this succeeds with Told::nothing, and no log line follows.
    if (!*transfer || canonical_transfer_state((*transfer)->state) != telling.state) return {};
    // Words are compared before location, so a row differing in both counts as words and is
    // logged; one differing only in location is written silently.
    if ((*transfer)->last_error != telling.error) {
      told = Told::words;
    } else if ((*transfer)->last_status != telling.location) {
      told = Told::location;
    } else {
      return {};
    }
    return update_transfer_status(
        tx, transfer_id, {.state = telling.state, .last_status = telling.location, .last_error = telling.error});
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return told;
}

// The split parent's last error recomposed from its children's rows as they stand in `tx`
// (split_parent_error), its state and location kept.
common::Status recompose_split_parent(Db tx, const SplitPaymentChild& child) {
  // Read through the same transaction as the child's update, so the composed error already
  // includes the child's new words.
  auto children = list_split_children(tx, child.transfer_group_id);
  if (!children) return std::unexpected(std::move(children.error()));
  auto parent = get_transfer(tx, child.parent_transfer_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string error = split_parent_error(*children);
  if (!*parent || (*parent)->last_error == error) return {};
  return update_transfer_status(tx, (*parent)->id,
                                {.state = canonical_transfer_state((*parent)->state),
                                 .last_status = (*parent)->last_status,
                                 .last_error = error});
}

// The split child's row (which keeps no location) says `telling`, and in the same transaction its
// parent's last error names it as it now stands; what that changed.
common::Result<Told> tell_on_child(Db db, std::string_view txid_hex, std::string_view child_id,
                                   const Telling& telling) {
  Told told = Told::nothing;
  auto written = db.atomically([&](Db tx) -> common::Status {
    auto children = list_split_children_by_txid(tx, txid_hex);
    if (!children) return std::unexpected(std::move(children.error()));
    const auto child =
        std::ranges::find_if(*children, [&](const SplitPaymentChild& one) { return one.id == child_id; });
    // The lookup by txid also checks that the child still carries this transaction; a child since
    // moved to another one is not found and stays untouched.
    if (child == children->end() || canonical_transfer_state(child->state) != telling.state ||
        child->last_error == telling.error) {
      return {};
    }
    told = Told::words;
    if (auto written = update_split_child(tx, child_id, txid_hex, telling.state, telling.error, 0); !written) {
      return written;
    }
    // The child here was read before the update, so its error is the old one; only its group and
    // parent ids are used from it.
    return recompose_split_parent(tx, *child);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return told;
}

}  // namespace

common::Result<MinedSends> find_mined_sends(const Service& service, wallet::SQLiteStore& store) {
  MinedSends mined;
  auto settled_height = store.settled_spends_height();
  if (!settled_height) return std::unexpected(std::move(settled_height.error()));
  mined.settled_height = mined.seen_height = *settled_height;
  // The heights are unsigned, so the subtraction is guarded. With a depth of 10, for instance, a
  // settled height of 250 looks above 240, while 7 looks above 0 instead of wrapping to a huge
  // number.
  const std::uint64_t above = *settled_height > wallet::kSyncReorgDepth ? *settled_height - wallet::kSyncReorgDepth : 0;
  auto spends = store.list_sends_spending_above(above);
  if (!spends) return std::unexpected(std::move(spends.error()));
  for (wallet::SpendingSend& spend : *spends) {
    // Counted before any skip, so awaited and already finished sends move the height too. It must
    // also precede the move of the spend below. Starting from the settled height, it cannot fall
    // when the look back finds only lower spends.
    mined.seen_height = std::max(mined.seen_height, spend.height);
    auto records = records_naming_tx(service, common::to_hex(spend.entry.txid));
    if (!records) return std::unexpected(std::move(records.error()));
    if (records->standing == Standing::awaited) continue;
    MinedSend send{std::move(spend), std::move(*records)};
    // A confirmed entry is kept when its row still needs a verdict, as when the wallet's sync
    // settled the entry before the row was told.
    if (settled(send) && !verdict_when_mined(send)) continue;
    mined.sends.push_back(std::move(send));
  }
  return mined;
}

common::Status tell_mined_payouts(const Service& service, const MinedSends& mined) {
  common::Status told;
  for (const MinedSend& send : mined.sends) {
    const std::optional<PayoutVerdict> verdict = verdict_when_mined(send);
    if (!verdict) continue;
    // A failure does not stop the loop; the second condition keeps the first error and lets later
    // ones pass.
    if (auto said = tell_verdict(service, send.records, common::to_hex(send.spend.entry.txid), *verdict,
                                 wallet::kMinedLocation);
        !said && told) {
      told = std::move(said);
    }
  }
  return told;
}

bool said_paid(const TxRecords& records, std::string_view txid_hex) {
  if (records.standing != Standing::failed || !records.pays_recipient()) return false;
  const std::optional<PayoutVerdict> said = verdict_in(records.last_error, txid_hex);
  return said == PayoutVerdict::paid_after_failure || said == PayoutVerdict::may_be_mined_again;
}

common::Status tell_verdict(const Service& service, const TxRecords& records, std::string_view txid_hex,
                            PayoutVerdict verdict, std::string_view location, std::string_view why) {
  // Any standing other than confirmed is treated as failed, so the records passed in must be
  // final. The state serves as a guard on the row, which keeps the state it had.
  const Telling telling{.state = records.standing == Standing::confirmed ? kTransferConfirmed : kTransferFailed,
                        .location = location,
                        .error = verdict_sentence(verdict, txid_hex)};
  auto told = records.record == TxRecords::Record::split_child
                  ? tell_on_child(service.store(), txid_hex, records.child_id, telling)
                  : tell_on_transfer(service.store(), records.record_id, telling);
  if (!told) {
    // The failure is logged and also returned, so the caller can hold back the settled height and
    // have the next pass try again.
    service.store().log().printf("[WARN] merchant transfer {}: txid {}: not recorded yet that {}: {}",
                                 records.record_id, txid_hex, telling.error, told.error());
    return std::unexpected(std::move(told.error()));
  }
  if (*told == Told::words) {
    service.store().log().printf("[WARN] merchant transfer {}: {}{}", records.record_id, telling.error, why);
  }
  return {};
}

bool entries_to_settle(const MinedSends& mined) {
  return std::ranges::any_of(mined.sends, [](const MinedSend& send) { return !settled(send); });
}

common::Status settle_mined_sends(wallet::SQLiteStore& store, const MinedSends& mined) {
  common::Status all;
  for (const MinedSend& send : mined.sends) {
    // Entries kept only for their row's verdict are already confirmed and need no wallet write.
    if (settled(send)) continue;
    if (auto done = wallet::settle_mined_send(store, send.spend.entry, send.spend.height); !done && all) {
      all = std::move(done);
    }
  }
  return all;
}

common::Status record_settled_height(wallet::SQLiteStore& store, const MinedSends& mined) {
  // No spend was found above the height read, so there is nothing to write.
  if (mined.seen_height == mined.settled_height) return {};
  return store.set_settled_spends_height(mined.seen_height);
}

}  // namespace tarvel::merchant
