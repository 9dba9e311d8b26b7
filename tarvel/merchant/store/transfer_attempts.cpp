/*
 * Records the progress of transfer attempts, one SQL statement per function, each run inside
 * sql::guarded so that its outcome comes back as a Status or Result. An attempt is inserted under
 * a fresh id, updated by that id, and closed or deleted by its transfer's id. States are
 * canonicalised before they are written, since the open-attempt filters compare them with literal
 * strings.
 */
#include "tarvel/merchant/store/transfer_attempts.h"

#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/transfer_state.h"

namespace tarvel::merchant {

common::Result<std::string> create_transfer_attempt(Db db, std::string_view transfer_id, std::string_view wallet_id,
                                                    std::string_view state) {
  return sql::guarded([&]() -> common::Result<std::string> {
    std::string id = new_id("att");
    // ?5 is bound once and fills both time columns, so a new row has equal creation and update
    // times.
    sql::exec(db,
              "INSERT INTO transfer_attempts (attempt_id, transfer_id, wallet_id, state, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
              id, transfer_id, wallet_id, canonical_transfer_state(state), db.now());
    return id;
  });
}

common::Status update_transfer_attempt(Db db, std::string_view attempt_id, std::string_view state,
                                       std::string_view txid, std::string_view error) {
  // Only this test trims: the id is bound below as given, and an id that matches no row still
  // returns success.
  if (common::trim_space(attempt_id).empty()) return {};
  return sql::guarded([&]() -> common::Status {
    // A txid survives later updates without one: after "ab12" is stored, a call with an empty txid
    // keeps "ab12", while the error is overwritten either way.
    sql::exec(db,
              "UPDATE transfer_attempts SET state = ?1, txid = CASE WHEN ?2 <> '' THEN ?2 ELSE txid END, "
              "error = ?3, updated_at = ?4 WHERE attempt_id = ?5",
              canonical_transfer_state(state), txid, error, db.now(), attempt_id);
    return {};
  });
}

common::Status close_open_transfer_attempts(Db db, std::string_view transfer_id, std::string_view state,
                                            std::string_view error) {
  return sql::guarded([&]() -> common::Status {
    // The state filter leaves ended attempts with their own outcome and error. Keep its list the
    // same as in open_transfer_attempt.
    sql::exec(db,
              "UPDATE transfer_attempts SET state = ?1, error = ?2, updated_at = ?3 "
              "WHERE transfer_id = ?4 AND state IN ('queued', 'preparing', 'sending')",
              canonical_transfer_state(state), error, db.now(), transfer_id);
    return {};
  });
}

common::Status delete_transfer_attempts(Db db, std::string_view transfer_id) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "DELETE FROM transfer_attempts WHERE transfer_id = ?1", transfer_id);
    return {};
  });
}

common::Result<std::optional<std::string>> open_transfer_attempt(Db db, std::string_view transfer_id) {
  return sql::guarded([&]() -> common::Result<std::optional<std::string>> {
    // Attempts can share a created_at, so the higher rowid breaks the tie.
    return sql::query_one(
        db,
        "SELECT attempt_id FROM transfer_attempts WHERE transfer_id = ?1 "
        "AND state IN ('queued', 'preparing', 'sending') ORDER BY created_at DESC, rowid DESC LIMIT 1",
        [](sql::Row& row) { return row.text(); }, transfer_id);
  });
}

}  // namespace tarvel::merchant
