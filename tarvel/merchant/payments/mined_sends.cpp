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

// The failed transfer's row says it is paid; whether that changed it.
common::Result<bool> tell_on_transfer(Db db, std::string_view transfer_id, const std::string& error) {
  bool changed = false;
  auto written = db.atomically([&](Db tx) -> common::Status {
    auto transfer = get_transfer(tx, transfer_id);
    if (!transfer) return std::unexpected(std::move(transfer.error()));
    if (!*transfer || canonical_transfer_state((*transfer)->state) != kTransferFailed) return {};
    if ((*transfer)->last_status == wallet::kMinedLocation && (*transfer)->last_error == error) return {};
    changed = true;
    return update_transfer_status(
        tx, transfer_id, {.state = kTransferFailed, .last_status = wallet::kMinedLocation, .last_error = error});
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return changed;
}

// The failed split child's row says it is paid; whether that changed it.
common::Result<bool> tell_on_child(Db db, const std::string& txid_hex, std::string_view child_id,
                                   const std::string& error) {
  bool changed = false;
  auto written = db.atomically([&](Db tx) -> common::Status {
    auto children = list_split_children_by_txid(tx, txid_hex);
    if (!children) return std::unexpected(std::move(children.error()));
    const auto child =
        std::ranges::find_if(*children, [&](const SplitPaymentChild& one) { return one.id == child_id; });
    if (child == children->end() || canonical_transfer_state(child->state) != kTransferFailed ||
        child->last_error == error) {
      return {};
    }
    changed = true;
    return update_split_child(tx, child_id, txid_hex, kTransferFailed, error, 0);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return changed;
}

}  // namespace

std::string paid_after_failure(std::string_view txid_hex) {
  return fmt::format("txid {} was mined after the payout failed: it is paid; do not pay it again", txid_hex);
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
    const std::string error = paid_after_failure(txid_hex);
    const TxRecords& records = send.records;
    auto changed = records.record == TxRecords::Record::split_child
                       ? tell_on_child(service.store(), txid_hex, records.child_id, error)
                       : tell_on_transfer(service.store(), records.record_id, error);
    if (!changed) {
      service.store().log().printf(
          "[WARN] merchant transfer {}: txid {} was mined after the payout failed, not "
          "recorded yet: {}",
          records.record_id, txid_hex, changed.error());
      if (told) told = std::unexpected(std::move(changed.error()));
      continue;
    }
    if (*changed) service.store().log().printf("[WARN] merchant transfer {}: {}", records.record_id, error);
  }
  return told;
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
