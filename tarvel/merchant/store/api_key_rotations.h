#pragma once
// Rotations of API keys: a new key replaces an old one, which stays valid until its grace time and
// is then revoked, at its next use (api_keys.h) or by the background pass, whichever comes first.
// A rotation row is "active" until then and "expired" after. Rotating one key again adds another
// row; the newest active one decides.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/timestamp.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts an "active" rotation from the old key to the new one, valid until `grace_until`,
// created and updated now.
[[nodiscard]] common::Status record_api_key_rotation(Db db, std::string_view old_key_id, std::string_view new_key_id,
                                                     common::Time grace_until);

// The grace time of the key's newest active rotation, or nothing when it has none.
[[nodiscard]] common::Result<std::optional<common::Time>> active_rotation_grace(Db db, std::string_view key_id);

// Ends a rotated-out key now: the key "revoked" and its active rotations "expired", together or not
// at all.
[[nodiscard]] common::Status retire_rotated_api_key(Db db, std::string_view key_id);

// The background pass: revokes every key whose active rotation's grace time is not after now and
// expires those rotations. The number of rotations expired; 0 when the work fails.
std::int64_t expire_api_key_rotations(Db db);

}  // namespace tarvel::merchant
