#include "tarvel/merchant/payments/mined_sends.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/hex.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::merchant {
namespace {

using Standing = TxRecords::Standing;

bool paid_after_failure_to_tell(const MinedSend& send) {
  return send.records.standing == Standing::failed && send.records.pays_recipient();
}

bool settled(const MinedSend& send) { return send.spend.entry.state == wallet::kSentStateConfirmed; }

// What the failed record's row is to say of its transaction: the node's location and the words.
struct Telling {
  std::string_view location;
  std::string error;
};

// The failed transfer's row says `telling`; whether that changed it.
common::Result<bool> tell_on_transfer(Db db, std::string_view transfer_id, const Telling& telling) {
  bool changed = false;
  auto written = db.atomically([&](Db tx) -> common::Status {
    auto transfer = get_transfer(tx, transfer_id);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (!*transfer || canonical_transfer_state((*transfer)->state) != kTransferFailed) return {};
    if ((*transfer)->last_status == telling.location && (*transfer)->last_error == telling.error) return {};
    changed = true;
    return update_transfer_status(
        tx, transfer_id, {.state = kTransferFailed, .last_status = telling.location, .last_error = telling.error});
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return changed;
}

// The failed split child's row (which keeps no location) says `telling`; whether that changed it.
common::Result<bool> tell_on_child(Db db, const std::string& txid_hex, std::string_view child_id,
                                   const Telling& telling) {
  bool changed = false;
  auto written = db.atomically([&](Db tx) -> common::Status {
    auto children = list_split_children_by_txid(tx, txid_hex);
    if (!children) return std::unexpected(std::move(children.error()));
    const auto child =
        std::ranges::find_if(*children, [&](const SplitPaymentChild& one) { return one.id == child_id; });
    if (child == children->end() || canonical_transfer_state(child->state) != kTransferFailed ||
        child->last_error == telling.error) {
      return {};
    }
    changed = true;
    return update_split_child(tx, child_id, txid_hex, kTransferFailed, telling.error, 0);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return changed;
}

// The row of the failed record `records` naming `txid_hex` says `telling`, and, only if that changed
// it, a [WARN] line says the same. A write that fails is logged and returned.
common::Status tell(const Service& service, const TxRecords& records, const std::string& txid_hex,
                    const Telling& telling) {
  auto changed = records.record == TxRecords::Record::split_child
                     ? tell_on_child(service.store(), txid_hex, records.child_id, telling)
                     : tell_on_transfer(service.store(), records.record_id, telling);
  if (!changed) {
    service.store().log().printf("[WARN] merchant transfer {}: txid {}: not recorded yet that {}: {}",
                                 records.record_id, txid_hex, telling.error, changed.error());
    return std::unexpected(std::move(changed.error()));
  }
  if (*changed) service.store().log().printf("[WARN] merchant transfer {}: {}", records.record_id, telling.error);
  return {};
}

}  // namespace

std::string paid_after_failure(std::string_view txid_hex) {
  return fmt::format("txid {} was mined after the payout failed: it is paid; do not pay it again", txid_hex);
}

std::string paid_no_more(std::string_view txid_hex) {
  return fmt::format(
      "txid {} was mined after the payout failed, but its block left the chain and the node does not hold it: it is "
      "not paid now",
      txid_hex);
}

common::Result<MinedSends> find_mined_sends(const Service& service, wallet::SQLiteStore& store) {
  MinedSends mined;
  auto settled_height = store.settled_spends_height();
  if (!settled_height) return std::unexpected(std::move(settled_height.error()));
  mined.settled_height = mined.seen_height = *settled_height;
  const std::uint64_t above = *settled_height > wallet::kSyncReorgDepth ? *settled_height - wallet::kSyncReorgDepth : 0;
  auto spends = store.list_sends_spending_above(above);
  if (!spends) return std::unexpected(std::move(spends.error()));
  for (wallet::SpendingSend& spend : *spends) {
    mined.seen_height = std::max(mined.seen_height, spend.height);
    auto records = records_naming_tx(service, common::to_hex(spend.entry.txid));
    if (!records) return std::unexpected(std::move(records.error()));
    if (records->standing == Standing::awaited) continue;
    MinedSend send{std::move(spend), std::move(*records)};
    if (settled(send) && !paid_after_failure_to_tell(send)) continue;
    mined.sends.push_back(std::move(send));
  }
  return mined;
}

common::Status tell_paid_after_failure(const Service& service, const MinedSends& mined) {
  common::Status told;
  for (const MinedSend& send : mined.sends) {
    if (!paid_after_failure_to_tell(send)) continue;
    const std::string txid_hex = common::to_hex(send.spend.entry.txid);
    if (auto said = tell(service, send.records, txid_hex, {wallet::kMinedLocation, paid_after_failure(txid_hex)});
        !said && told) {
      told = std::move(said);
    }
  }
  return told;
}

bool said_paid(const TxRecords& records, std::string_view txid_hex) {
  return records.standing == Standing::failed && records.pays_recipient() &&
         records.last_error == paid_after_failure(txid_hex);
}

common::Status tell_paid_no_more(const Service& service, const TxRecords& records, std::string_view txid_hex,
                                 std::string_view location) {
  const std::string txid(txid_hex);
  return tell(service, records, txid, {location, paid_no_more(txid)});
}

bool entries_to_settle(const MinedSends& mined) {
  return std::ranges::any_of(mined.sends, [](const MinedSend& send) { return !settled(send); });
}

common::Status settle_mined_sends(wallet::SQLiteStore& store, const MinedSends& mined) {
  common::Status all;
  for (const MinedSend& send : mined.sends) {
    if (settled(send)) continue;
    if (auto done = wallet::settle_mined_send(store, send.spend.entry, send.spend.height); !done && all) {
      all = std::move(done);
    }
  }
  return all;
}

common::Status record_settled_height(wallet::SQLiteStore& store, const MinedSends& mined) {
  if (mined.seen_height == mined.settled_height) return {};
  return store.set_settled_spends_height(mined.seen_height);
}

}  // namespace tarvel::merchant
