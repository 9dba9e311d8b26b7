/*
 * Stores one-time email tokens under a hash the caller supplies and lets each be consumed once.
 * Consuming reads the active token, checks its expiry, then marks it used; the statements run
 * separately, so the last one checks the state again.
 */
#include "tarvel/merchant/store/email_tokens.h"

#include "common/sqlite/statement.h"

namespace tarvel::merchant {

common::Status create_email_token(Db db, std::string_view token_hash, const EmailToken& t) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              "INSERT INTO email_tokens (id, user_id, merchant_id, kind, email, token_hash, state, expires_at, "
              "used_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
              t.id, t.user_id, t.merchant_id, t.kind, t.email, token_hash, t.state, t.expires_at, t.used_at,
              t.created_at);
    return {};
  });
}

common::Result<std::optional<EmailToken>> consume_email_token(Db db, std::string_view kind,
                                                             std::string_view token_hash) {
  auto found = sql::guarded([&]() -> common::Result<std::optional<EmailToken>> {
    // The reader follows this column order, where email comes before kind; the insert above has
    // them the other way round.
    return sql::query_one(db,
                          "SELECT id, user_id, merchant_id, email, kind, state, expires_at, used_at, created_at "
                          "FROM email_tokens WHERE kind = ?1 AND token_hash = ?2 AND state = 'active'",
                          [](sql::Row& row) {
                            return EmailToken{.id = row.text(), .user_id = row.text(), .merchant_id = row.text(),
                                              .email = row.text(), .kind = row.text(), .state = row.text(),
                                              .expires_at = row.time(), .used_at = row.time(),
                                              .created_at = row.time()};
                          },
                          kind, token_hash);
  });
  // Passes on both a database error and the empty result for an unknown, used or expired token.
  if (!found || !*found) return found;
  EmailToken& token = **found;
  const common::Time now = db.now();
  // A token is still good in the second it expires: with expires_at 1000, it passes at 1000 and is
  // refused at 1001.
  if (now > token.expires_at) {
    (void)sql::guarded([&]() -> common::Status {
      // The outcome can be ignored: if this fails, the row stays active but the next attempt meets
      // the same expiry check.
      sql::exec(db, "UPDATE email_tokens SET state = 'expired' WHERE id = ?1 AND state = 'active'", token.id);
      return {};
    });
    return std::nullopt;
  }
  auto marked = sql::guarded([&]() -> common::Result<int> {
    // If two callers have both read the token as active, the first update changes 1 row and the
    // second 0, so only one gets the token.
    return sql::exec(db, "UPDATE email_tokens SET state = 'used', used_at = ?1 WHERE id = ?2 AND state = 'active'",
                     now, token.id);
  });
  if (!marked) return common::fail(marked.error());
  if (*marked == 0) return std::nullopt;  // another consumer was first
  // The token was read before the update, so the copy inside found is brought in line with the row
  // before it is returned.
  token.state = "used";
  token.used_at = now;
  return found;
}

}  // namespace tarvel::merchant
