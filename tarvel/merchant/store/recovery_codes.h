#pragma once
// The stored forms of users' second-factor recovery codes (credentials.h hash_recovery_code); the
// codes themselves are shown once and never stored.

#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Replaces the user's codes with one "active" row per hash, in the given order, created now: all of
// them or, on a failure, none (the old set then stays).
[[nodiscard]] common::Status create_recovery_codes(Db db, std::string_view user_id,
                                                   const std::vector<std::string>& code_hashes);
// Deletes every code of the user.
[[nodiscard]] common::Status delete_recovery_codes(Db db, std::string_view user_id);

}  // namespace tarvel::merchant
