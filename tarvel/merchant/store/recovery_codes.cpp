/*
 * Replaces or removes a user's recovery code rows, taking hashes that the caller has already
 * computed.
 */
#include "tarvel/merchant/store/recovery_codes.h"

#include "common/sqlite/statement.h"
#include "tarvel/merchant/ids.h"

namespace tarvel::merchant {

common::Status create_recovery_codes(Db db, std::string_view user_id, const std::vector<std::string>& code_hashes) {
  return db.atomically([&](Db inner) {
    // The guard sits inside the transaction, so a failed insert reaches `atomically` as an error
    // status and the delete is undone with it.
    return sql::guarded([&]() -> common::Status {
      sql::exec(inner, "DELETE FROM recovery_codes WHERE user_id = ?1", user_id);
      // An empty list leaves the user without codes.
      for (const std::string& hash : code_hashes) {
        sql::exec(inner,
                  "INSERT INTO recovery_codes (id, user_id, code_hash, state, created_at, used_at) "
                  "VALUES (?1, ?2, ?3, 'active', ?4, 0)",
                  new_id("rc"), user_id, hash, inner.now());
      }
      return {};
    });
  });
}

common::Status delete_recovery_codes(Db db, std::string_view user_id) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "DELETE FROM recovery_codes WHERE user_id = ?1", user_id);
    return {};
  });
}

}  // namespace tarvel::merchant
