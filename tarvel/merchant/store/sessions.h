#pragma once
// Dashboard sessions, found by the hash of their token (credentials.h hash_secret); the token
// itself is never stored. Revocation is final. Updates of an id that no row has change nothing and
// report no error; no operation checks ownership (the handlers revoke only the caller's own).

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the session with its token hash (unique).
[[nodiscard]] common::Status create_session(Db db, std::string_view token_hash, const UserSession& session);
// The "active" session with that token hash, or nothing (expired ones included: expiry is the
// caller's test).
[[nodiscard]] common::Result<std::optional<UserSession>> get_session_by_token_hash(Db db,
                                                                                  std::string_view token_hash);
// `last_seen_at` = now, and the expiry and step-up time as given (0 for the zero time).
[[nodiscard]] common::Status touch_session(Db db, std::string_view id, common::Time expires_at,
                                           common::Time step_up_at);
// The user's "active" sessions, newest `created_at` first.
[[nodiscard]] common::Result<std::vector<UserSession>> list_sessions(Db db, std::string_view user_id);
// "revoked", last seen now.
[[nodiscard]] common::Status revoke_session(Db db, std::string_view id);
// Revokes every active session of the user but `keep_id`; a blank `keep_id` keeps none.
[[nodiscard]] common::Status revoke_user_sessions(Db db, std::string_view user_id, std::string_view keep_id);

}  // namespace tarvel::merchant
