/*
 * Stores transfer intents and moves them between "approved" and "used". Both moves are conditional
 * updates that report through the changed-row count whether they took effect, so callers need no
 * separate read first. Reads and the insert share one column list, and the link to a recorded
 * transfer is looked up in the transfers table by transfer_intent_id.
 */
#include "tarvel/merchant/store/transfer_intents.h"

#include "common/sqlite/statement.h"
#include "common/strings.h"

namespace tarvel::merchant {
namespace {

// The order is shared by the insert's bound values and read_intent: a column added or moved here
// must change in both, along with the placeholders.
constexpr const char* kIntentColumns =
    "id, merchant_id, wallet_id, to_address, amount, memo_text, fee_cap, nonce, intent_hash, state, expires_at, "
    "used_at, created_at, updated_at";

// Each call takes the next column, so these lines must stay in kIntentColumns order.
TransferIntent read_intent(sql::Row& row) {
  TransferIntent i;
  i.id = row.text();
  i.merchant_id = row.text();
  i.wallet_id = row.text();
  i.to_address = row.text();
  i.amount = row.amount();
  i.memo = row.text();
  i.fee_cap = row.amount();
  i.nonce = row.text();
  i.intent_hash = row.text();
  i.state = row.text();
  i.expires_at = row.time();
  i.used_at = row.time();
  i.created_at = row.time();
  i.updated_at = row.time();
  return i;
}

}  // namespace

common::Status create_transfer_intent(Db db, const TransferIntent& i) {
  return sql::guarded([&]() -> common::Status {
    // The id is stored as given while the lookups trim theirs, so it must have no surrounding
    // spaces to be found again.
    sql::exec(
        db,
        fmt::format("INSERT INTO transfer_intents ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                    "?13, ?14)",
                    kIntentColumns),
        i.id, i.merchant_id, i.wallet_id, i.to_address, i.amount, i.memo, i.fee_cap, i.nonce, i.intent_hash, i.state,
        i.expires_at, i.used_at, i.created_at, i.updated_at);
    return {};
  });
}

common::Result<std::optional<TransferIntent>> get_transfer_intent(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<TransferIntent>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM transfer_intents WHERE id = ?1", kIntentColumns),
                          read_intent, common::trim_space(id));
  });
}

common::Result<bool> mark_transfer_intent_used(Db db, std::string_view id, const common::Time& used_at) {
  return sql::guarded([&]() -> common::Result<bool> {
    // The state test sits inside the update: the first mark changes 1 row and returns true, a
    // second matches 0, returns false and leaves the first used_at in place.
    return sql::exec(db,
                     "UPDATE transfer_intents SET state = 'used', used_at = ?1, updated_at = ?1 "
                     "WHERE id = ?2 AND state = 'approved'",
                     used_at, common::trim_space(id)) > 0;
  });
}

common::Result<bool> release_transfer_intent(Db db, std::string_view id, const common::Time& now) {
  return sql::guarded([&]() -> common::Result<bool> {
    // Checking transfers within the update leaves no gap in which one could be recorded between
    // check and release. A used_at of 0 means no use time.
    return sql::exec(db,
                     "UPDATE transfer_intents SET state = 'approved', used_at = 0, updated_at = ?1 "
                     "WHERE id = ?2 AND state = 'used' "
                     "AND NOT EXISTS (SELECT 1 FROM transfers WHERE transfer_intent_id = ?2)",
                     now, common::trim_space(id)) > 0;
  });
}

common::Result<std::optional<std::string>> transfer_intent_txid(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Result<std::optional<std::string>> {
    // The oldest transfer wins if several match. A recorded transfer with an empty txid gives an
    // empty string, which differs from nullopt for no transfer.
    return sql::query_one(db, "SELECT txid FROM transfers WHERE transfer_intent_id = ?1 ORDER BY created_at LIMIT 1",
                          [](sql::Row& row) { return row.text(); }, common::trim_space(id));
  });
}

}  // namespace tarvel::merchant
