#pragma once
// Dashboard users. E-mail addresses are stored and looked up in canonical form; TOTP secrets are
// sealed on every write and opened on every read of one user (a secret that cannot be opened fails
// that read). Updates of an id that no row has change nothing and report no error. No operation
// checks ownership: a handler acting for a user changes only its own merchant's users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/sealing.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// A user with what never leaves the server beside it.
struct StoredUser {
  User user;
  std::string password_hash;  // 64 hex digits
  std::string password_salt;  // 32 hex digits
  common::SecretString twofa_secret;  // base32, opened; empty: none
};

// Rows of `users`, over all merchants.
[[nodiscard]] common::Result<std::int64_t> user_count(Db db);

// Inserts the user with its e-mail in canonical form and its TOTP secret sealed. A second user of
// one merchant with the same address fails on the unique index.
[[nodiscard]] common::Status create_user(Db db, std::string_view password_hash, std::string_view password_salt,
                                         std::string_view twofa_secret, const User& user);

// The merchant's user with the canonical form of `email`, or nothing.
[[nodiscard]] common::Result<std::optional<StoredUser>> get_user_by_email(Db db, std::string_view merchant_id,
                                                                         std::string_view email);
[[nodiscard]] common::Result<std::optional<StoredUser>> get_user(Db db, std::string_view id);

// The newest merchant (by `created_at`) that has a user with the canonical form of `email`, or
// nothing: the merchant a sign-in by address belongs to.
[[nodiscard]] common::Result<std::optional<Merchant>> merchant_with_user_email(Db db, std::string_view email);

// The merchant's users, oldest `created_at` first (records only: no secret is opened).
[[nodiscard]] common::Result<std::vector<User>> list_users(Db db, std::string_view merchant_id);

// Each sets what it names and `updated_at` to now.
[[nodiscard]] common::Status update_user_state(Db db, std::string_view id, std::string_view state);
// Also `password_changed_at`.
[[nodiscard]] common::Status update_user_password(Db db, std::string_view id, std::string_view hash,
                                                  std::string_view salt);
// The secret is sealed first.
[[nodiscard]] common::Status update_user_twofa(Db db, std::string_view id, std::string_view twofa_secret,
                                               bool enabled);
[[nodiscard]] common::Status mark_user_email_verified(Db db, std::string_view id);
[[nodiscard]] common::Status touch_user_login(Db db, std::string_view id);

}  // namespace tarvel::merchant
