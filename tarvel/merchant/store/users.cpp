/*
 * Reads and writes the rows of `users`, with each statement run inside `sql::guarded`. Reads of
 * one user select kUserColumns, pass through `read_user` into a UserRow, and then through
 * `opened`, which unseals the TOTP secret once the query is over. Listing takes the shorter
 * kRecordColumns and `read_record`, and never touches the credentials. Writes seal the secret on
 * the way in, and lookups by address normalise it just as the insert does, so both sides compare
 * the same form.
 */
#include "tarvel/merchant/store/users.h"

#include "common/sqlite/statement.h"
#include "tarvel/merchant/credentials.h"

namespace tarvel::merchant {
namespace {

// The order is a contract with two places: the sixteen placeholders and arguments in
// `create_user`, and the sequence of reads in `read_user`. The secret, for instance, is the
// eleventh in all three. Change them together.
constexpr const char* kUserColumns =
    "id, merchant_id, email, display_name, password_hash, password_salt, role, permissions_json, state, "
    "email_verified_at, twofa_secret, twofa_enabled, last_login_at, password_changed_at, created_at, updated_at";
// Leaves out the password hash, the salt and the secret. `twofa_enabled` stands last here, unlike
// in kUserColumns, to match the order in which `read_record` fills the User.
constexpr const char* kRecordColumns =
    "id, merchant_id, email, display_name, role, permissions_json, state, email_verified_at, last_login_at, "
    "password_changed_at, created_at, updated_at, twofa_enabled";

// The sealed form of `secret`; a sealing failure aborts the statement.
std::string sealed(const Db& db, std::string_view secret) {
  // Sealing here and opening in `opened` both pass kSealedTwoFASecret, and the two have to stay in
  // step. Failure is reported by throwing, so call this only inside a `sql::guarded` body.
  auto value = db.data_key().seal(kSealedTwoFASecret, secret);
  if (!value) throw sql::Failure{value.error()};
  return std::move(*value);
}

// Each call on the row takes the next column. Braced initialisers are evaluated from left to
// right, so the fields are read in kRecordColumns order, and a moved field would silently take its
// neighbour's value.
User read_record(sql::Row& row) {
  return User{.id = row.text(), .merchant_id = row.text(), .email = row.text(), .display_name = row.text(),
              .role = row.text(), .permissions_json = row.text(), .state = row.text(),
              .email_verified_at = row.time(), .last_login_at = row.time(), .password_changed_at = row.time(),
              .created_at = row.time(), .updated_at = row.time(), .twofa_enabled = row.flag()};
}

// Columns in kUserColumns order; the TOTP secret comes back as stored and is opened afterwards, so
// that the row is read whole before anything can fail.
struct UserRow {
  StoredUser stored;
  std::string sealed_secret;
};

// Fills the fields in statement order, one column per call, so these lines must not be rearranged
// on their own. Swapping two text reads would still compile and would mix up the values.
UserRow read_user(sql::Row& row) {
  UserRow r;
  User& u = r.stored.user;
  u.id = row.text();
  u.merchant_id = row.text();
  u.email = row.text();
  u.display_name = row.text();
  r.stored.password_hash = row.text();
  r.stored.password_salt = row.text();
  u.role = row.text();
  u.permissions_json = row.text();
  u.state = row.text();
  u.email_verified_at = row.time();
  r.sealed_secret = row.text();
  u.twofa_enabled = row.flag();
  u.last_login_at = row.time();
  u.password_changed_at = row.time();
  u.created_at = row.time();
  u.updated_at = row.time();
  return r;
}

// Runs after the statement has finished and reports a secret that cannot be opened as an ordinary
// error result. No row passes through as an empty optional, so callers can tell an unknown user
// from a failed read.
common::Result<std::optional<StoredUser>> opened(const Db& db, std::optional<UserRow> row) {
  if (!row) return std::nullopt;
  auto secret = db.data_key().open(kSealedTwoFASecret, row->sealed_secret);
  // Wiped before the result is checked, so the sealed copy is cleared on the failing path too.
  common::secure_zero(row->sealed_secret.data(), row->sealed_secret.size());
  if (!secret) return common::fail(secret.error());
  row->stored.twofa_secret = std::move(*secret);
  return std::move(row->stored);
}

}  // namespace

common::Result<std::int64_t> user_count(Db db) {
  return sql::guarded([&]() -> common::Result<std::int64_t> {
    // COUNT without GROUP BY yields one row even for an empty table, so the optional can be
    // dereferenced directly.
    return *sql::query_one(db, "SELECT COUNT(1) FROM users", [](sql::Row& row) { return row.integer(); });
  });
}

// Both `created_at` and `updated_at` are stored as the caller set them; unlike the updates below,
// nothing here takes the time from `db.now()`. The secret is sealed while the arguments are built,
// so a sealing failure means no row is inserted.
common::Status create_user(Db db, std::string_view password_hash, std::string_view password_salt,
                           std::string_view twofa_secret, const User& u) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              fmt::format("INSERT INTO users ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                          "?15, ?16)",
                          kUserColumns),
              u.id, u.merchant_id, normalize_email(u.email), u.display_name, password_hash, password_salt, u.role,
              u.permissions_json, u.state, u.email_verified_at, sealed(db, twofa_secret), u.twofa_enabled,
              u.last_login_at, u.password_changed_at, u.created_at, u.updated_at);
    return {};
  });
}

common::Result<std::optional<StoredUser>> get_user_by_email(Db db, std::string_view merchant_id,
                                                           std::string_view email) {
  auto row = sql::guarded([&]() -> common::Result<std::optional<UserRow>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM users WHERE merchant_id = ?1 AND email = ?2", kUserColumns),
                          read_user, merchant_id, normalize_email(email));
  });
  if (!row) return common::fail(row.error());
  return opened(db, std::move(*row));
}

common::Result<std::optional<StoredUser>> get_user(Db db, std::string_view id) {
  auto row = sql::guarded([&]() -> common::Result<std::optional<UserRow>> {
    return sql::query_one(db, fmt::format("SELECT {} FROM users WHERE id = ?1", kUserColumns), read_user, id);
  });
  if (!row) return common::fail(row.error());
  return opened(db, std::move(*row));
}

// EXISTS keeps the result to one row per merchant without a join. The query filters on neither the
// merchant's nor the user's state, so a caller that cares has to look at the returned `state`.
common::Result<std::optional<Merchant>> merchant_with_user_email(Db db, std::string_view email) {
  return sql::guarded([&]() -> common::Result<std::optional<Merchant>> {
    return sql::query_one(db,
                          "SELECT m.id, m.name, m.state, m.created_at, m.updated_at FROM merchants m "
                          "WHERE EXISTS (SELECT 1 FROM users u WHERE u.merchant_id = m.id AND u.email = ?1) "
                          "ORDER BY m.created_at DESC LIMIT 1",
                          [](sql::Row& row) {
                            return Merchant{.id = row.text(), .name = row.text(), .state = row.text(),
                                            .created_at = row.time(), .updated_at = row.time()};
                          },
                          normalize_email(email));
  });
}

common::Result<std::vector<User>> list_users(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<User>> {
    return sql::query_all(
        db, fmt::format("SELECT {} FROM users WHERE merchant_id = ?1 ORDER BY created_at ASC", kRecordColumns),
        read_record, merchant_id);
  });
}

// The word is written as given, with no check of its value or of the state it replaces.
common::Status update_user_state(Db db, std::string_view id, std::string_view state) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "UPDATE users SET state = ?1, updated_at = ?2 WHERE id = ?3", state, db.now(), id);
    return {};
  });
}

// Hash and salt change in one statement, so no reader can meet a new hash beside an old salt.
// Using ?3 twice gives both times the same instant.
common::Status update_user_password(Db db, std::string_view id, std::string_view hash, std::string_view salt) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db,
              "UPDATE users SET password_hash = ?1, password_salt = ?2, password_changed_at = ?3, updated_at = ?3 "
              "WHERE id = ?4",
              hash, salt, db.now(), id);
    return {};
  });
}

// The secret and the flag are written together. Passing false for `enabled` does not clear the
// secret by itself: what is stored is what the caller passed.
common::Status update_user_twofa(Db db, std::string_view id, std::string_view twofa_secret, bool enabled) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "UPDATE users SET twofa_secret = ?1, twofa_enabled = ?2, updated_at = ?3 WHERE id = ?4",
              sealed(db, twofa_secret), enabled, db.now(), id);
    return {};
  });
}

common::Status mark_user_email_verified(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "UPDATE users SET email_verified_at = ?1, updated_at = ?1 WHERE id = ?2", db.now(), id);
    return {};
  });
}

// Also moves `updated_at`, so that column shows the latest sign-in as well as edits to the user.
common::Status touch_user_login(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(db, "UPDATE users SET last_login_at = ?1, updated_at = ?1 WHERE id = ?2", db.now(), id);
    return {};
  });
}

}  // namespace tarvel::merchant
