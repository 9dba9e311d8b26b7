/*
 * Holds wallet outputs for a transfer attempt and moves those holds through their states.
 * Reservations are inserted in one transaction, where an output already held is passed over. The
 * update functions by transfer, attempt or transaction id all end in `move_active`, which adds the
 * condition that the row is still active. The same condition serves the queries that ask what is
 * held, while expiry uses a narrower one of its own.
 */
#include "tarvel/merchant/store/input_reservations.h"

#include "common/hex.h"
#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"

namespace tarvel::merchant {
namespace {

// Has to begin with the bare column name and stay a single condition: `list_live_reserved_outputs`
// puts "r." directly in front of it.
constexpr const char* kActive = "state IN ('reserved', 'broadcasted')";

}  // namespace

common::Result<std::vector<std::string>> create_output_reservations(
    Db db, std::string_view wallet_id, std::string_view transfer_id, std::string_view attempt_id,
    std::string_view txid, std::span<const wallet::OwnedOutput> outputs, common::Duration time_to_live) {
  std::vector<std::string> reserved;
  if (common::trim_space(wallet_id).empty() || common::trim_space(transfer_id).empty() || outputs.empty()) {
    return reserved;
  }
  auto made = db.atomically([&](Db tx) -> common::Status {
    // Should the body run more than once, ids from an undone run must not stay in the answer.
    reserved.clear();
    // One clock reading serves the whole call, so all its rows share their creation time and
    // expiry.
    const common::Time now = tx.now();
    const common::Time expires_at = now + time_to_live;
    for (const wallet::OwnedOutput& output : outputs) {
      std::string id = new_id("res");
      // An output another active reservation holds is skipped (the unique index refuses it); any
      // other failure raises.
      const int inserted = sql::exec(
          tx,
          "INSERT OR IGNORE INTO input_reservations (reservation_id, wallet_id, transfer_id, attempt_id, txid, gidx, "
          "key_image, amount, state, expires_at, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'reserved', ?9, ?10, ?10)",
          id, wallet_id, transfer_id, attempt_id, txid, output.gidx, common::to_hex(output.key_image), output.amount,
          expires_at, now);
      // The count is 0 for a skipped output. With outputs 1, 2, 3 and 2 already held, the answer
      // has the ids for 1 and 3.
      if (inserted == 1) reserved.push_back(std::move(id));
    }
    return {};
  });
  if (!made) return common::fail(made.error());
  return reserved;
}

namespace {

// Moves the active reservations `where` selects (its values bound from ?3) to `state`.
template <typename... Values>
common::Status move_active(Db db, std::string_view where, std::string_view state, const Values&... values) {
  return sql::guarded([&]() -> common::Status {
    // ?1 and ?2 are taken, so a caller's values start at ?3. The active condition follows with
    // AND, so an OR inside `where` needs its own parentheses. Matching no row is still a success.
    sql::exec(db, fmt::format("UPDATE input_reservations SET state = ?1, updated_at = ?2 WHERE {} AND {}", where, kActive),
              state, db.now(), values...);
    return {};
  });
}

}  // namespace

common::Status update_reservations_for_transfer(Db db, std::string_view transfer_id, std::string_view state) {
  return move_active(db, "transfer_id = ?3", state, transfer_id);
}

common::Status update_reservations_for_attempt(Db db, std::string_view attempt_id, std::string_view state) {
  // The empty txid switches off the txid condition, so all of the attempt's active reservations
  // move.
  return update_reservations_for_attempt_tx(db, attempt_id, "", state);
}

common::Status update_reservations_for_attempt_tx(Db db, std::string_view attempt_id, std::string_view txid,
                                                  std::string_view state) {
  // Reservations can be created with an empty attempt id; without this exit, one blank call would
  // move all of those, whatever transfer they belong to.
  if (common::trim_space(attempt_id).empty()) return {};
  return move_active(db, "attempt_id = ?3 AND (?4 = '' OR txid = ?4)", state, attempt_id, txid);
}

common::Status update_reservations_for_tx(Db db, std::string_view txid, std::string_view state) {
  const std::string_view trimmed = common::trim_space(txid);
  // The same holds for reservations made without a txid: a blank one must not select them
  // together.
  if (trimmed.empty()) return {};
  return move_active(db, "txid = ?3", state, trimmed);
}

common::Result<bool> has_active_reservation(Db db, std::string_view transfer_id) {
  return sql::guarded([&]() -> common::Result<bool> {
    return sql::query_one(
               db, fmt::format("SELECT 1 FROM input_reservations WHERE transfer_id = ?1 AND {} LIMIT 1", kActive),
               [](sql::Row&) { return true; }, transfer_id)
        .has_value();
  });
}

common::Result<std::int64_t> release_expired_reservations(Db db) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    // Names 'reserved' instead of using `kActive`, since an output in a broadcast transaction must
    // stay held. An `expires_at` of 0 means no expiry. The comparison is strict: a reservation
    // that expires at 1800 goes at 1801.
    return sql::exec(db,
                     "UPDATE input_reservations SET state = 'expired', updated_at = ?1 "
                     "WHERE state = 'reserved' AND expires_at > 0 AND expires_at < ?1",
                     db.now());
  });
}

common::Result<std::set<std::uint64_t>> list_live_reserved_outputs(Db db, std::string_view wallet_id) {
  return sql::guarded([&]() -> common::Result<std::set<std::uint64_t>> {
    // The inner join needs the transfer's row, so a reservation whose transfer does not exist is
    // not listed.
    const auto gidxs = sql::query_all(
        db,
        fmt::format("SELECT r.gidx FROM input_reservations r JOIN transfers t ON t.id = r.transfer_id "
                    "WHERE r.wallet_id = ?1 AND r.{} AND t.state NOT IN ('confirmed', 'failed', 'canceled')",
                    kActive),
        [](sql::Row& row) { return row.amount(); }, wallet_id);
    return std::set<std::uint64_t>(gidxs.begin(), gidxs.end());
  });
}

}  // namespace tarvel::merchant
