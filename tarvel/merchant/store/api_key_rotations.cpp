/*
 * Keeps the rotation rows that give a replaced key its grace time, and ends key and rotation
 * together when that time is over. One key can be ended at its next use, or all overdue ones by
 * the background pass; both change the two tables in one transaction, so neither leaves one
 * changed without the other.
 */
#include "tarvel/merchant/store/api_key_rotations.h"

#include "common/sqlite/statement.h"
#include "tarvel/merchant/ids.h"

namespace tarvel::merchant {

// Touches neither key's own row: the old key stays active and keeps working through its grace
// time.
common::Status record_api_key_rotation(Db db, std::string_view old_key_id, std::string_view new_key_id,
                                       common::Time grace_until) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              "INSERT INTO api_key_rotations (id, api_key_id, new_api_key_id, state, grace_until, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, 'active', ?4, ?5, ?5)",
              new_id("rot"), old_key_id, new_key_id, grace_until, db.now());
    return {};
  });
}

common::Result<std::optional<common::Time>> active_rotation_grace(Db db, std::string_view key_id) {
  return sql::guarded([&]() -> common::Result<std::optional<common::Time>> {
    return sql::query_one(db,
                          "SELECT grace_until FROM api_key_rotations WHERE api_key_id = ?1 AND state = 'active' "
                          "ORDER BY created_at DESC LIMIT 1",
                          [](sql::Row& row) { return row.time(); }, key_id);
  });
}

common::Status retire_rotated_api_key(Db db, std::string_view key_id) {
  return db.atomically([&](Db inner) {
    return sql::guarded([&]() -> common::Status {
      const common::Time now = inner.now();
      // There is no state condition, so a key already revoked is stamped again.
      sql::exec(inner, "UPDATE api_keys SET state = 'revoked', updated_at = ?1 WHERE id = ?2", now, key_id);
      sql::exec(inner,
                "UPDATE api_key_rotations SET state = 'expired', updated_at = ?1 "
                "WHERE api_key_id = ?2 AND state = 'active'",
                now, key_id);
      return {};
    });
  });
}

std::int64_t expire_api_key_rotations(Db db) {
  std::int64_t expired = 0;
  const auto done = db.atomically([&](Db inner) {
    return sql::guarded([&]() -> common::Status {
      const common::Time now = inner.now();
      // The keys go first: they are found through rotations still active, and the next statement
      // ends that state. One `now` serves both, so both cover the same rotations.
      sql::exec(inner,
                "UPDATE api_keys SET state = 'revoked', updated_at = ?1 WHERE id IN (SELECT api_key_id FROM "
                "api_key_rotations WHERE state = 'active' AND grace_until <= ?1)",
                now);
      expired = sql::exec(inner,
                          "UPDATE api_key_rotations SET state = 'expired', updated_at = ?1 "
                          "WHERE state = 'active' AND grace_until <= ?1",
                          now);
      return {};
    });
  });
  // Counts rotations, not keys: one key with two overdue rotations gives 2. The count may already
  // be set when the transaction fails, hence the check.
  return done ? expired : 0;
}

}  // namespace tarvel::merchant
