/*
 * Stores and finds dashboard sessions in user_sessions, one SQL statement per operation. Inserts
 * and reads share one column list, and the token hash is written and searched for but never read
 * back. Both reads return only rows in state 'active', so a revoked session drops out of them
 * while its row stays.
 */
#include "tarvel/merchant/store/sessions.h"

#include "common/sqlite/statement.h"
#include "common/strings.h"

namespace tarvel::merchant {
namespace {

// The order is a contract: read_session takes the columns by position, and create_session binds ?1
// to ?11 in this order, with the token hash as ?12. Change all three together.
constexpr const char* kSessionColumns =
    "id, user_id, merchant_id, state, ip_address, user_agent, device_label, created_at, last_seen_at, expires_at, "
    "step_up_at";

// Each call on the row takes the next column. This is sound because a braced initialiser is
// evaluated left to right; as plain function arguments the reads could happen in any order.
UserSession read_session(sql::Row& row) {
  return UserSession{.id = row.text(), .user_id = row.text(), .merchant_id = row.text(), .state = row.text(),
                     .ip_address = row.text(), .user_agent = row.text(), .device_label = row.text(),
                     .created_at = row.time(), .last_seen_at = row.time(), .expires_at = row.time(),
                     .step_up_at = row.time()};
}

}  // namespace

common::Status create_session(Db db, std::string_view token_hash, const UserSession& s) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO user_sessions ({}, token_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                          "?11, ?12)",
                          kSessionColumns),
              s.id, s.user_id, s.merchant_id, s.state, s.ip_address, s.user_agent, s.device_label, s.created_at,
              s.last_seen_at, s.expires_at, s.step_up_at, token_hash);
    return {};
  });
}

common::Result<std::optional<UserSession>> get_session_by_token_hash(Db db, std::string_view token_hash) {
  return sql::guarded([&]() -> common::Result<std::optional<UserSession>> {
    return sql::query_one(
        db, fmt::format("SELECT {} FROM user_sessions WHERE token_hash = ?1 AND state = 'active'", kSessionColumns),
        read_session, token_hash);
  });
}

common::Status touch_session(Db db, std::string_view id, common::Time expires_at, common::Time step_up_at) {
  return sql::guarded([&]() -> common::Status {
    // Both times are overwritten, so a caller that only extends the expiry must pass the current
    // step-up time again. The state is not touched: a revoked session stays revoked.
    sql::exec(db, "UPDATE user_sessions SET last_seen_at = ?1, expires_at = ?2, step_up_at = ?3 WHERE id = ?4",
              db.now(), expires_at, step_up_at, id);
    return {};
  });
}

common::Result<std::vector<UserSession>> list_sessions(Db db, std::string_view user_id) {
  return sql::guarded([&]() -> common::Result<std::vector<UserSession>> {
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM user_sessions WHERE user_id = ?1 AND state = 'active' "
                                      "ORDER BY created_at DESC",
                                      kSessionColumns),
                          read_session, user_id);
  });
}

common::Status revoke_session(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Status {
    // There is no test of the state, so revoking a session again moves its last_seen_at. The bulk
    // form below skips rows that are already revoked.
    sql::exec(db, "UPDATE user_sessions SET state = 'revoked', last_seen_at = ?1 WHERE id = ?2", db.now(), id);
    return {};
  });
}

common::Status revoke_user_sessions(Db db, std::string_view user_id, std::string_view keep_id) {
  return sql::guarded([&]() -> common::Status {
    // A blank id to keep matches no row, since every session id is a non-empty identifier.
    sql::exec(db,
              "UPDATE user_sessions SET state = 'revoked', last_seen_at = ?1 "
              "WHERE user_id = ?2 AND state = 'active' AND id <> ?3",
              db.now(), user_id, common::trim_space(keep_id));
    return {};
  });
}

}  // namespace tarvel::merchant
