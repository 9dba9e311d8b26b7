#pragma once
// API keys of the merchants' servers, their policies and their use. A key is found only by the
// hash of its trimmed text (credentials.h hash_secret, under a unique index); its text is never
// stored. A key is "active" from its creation until an expired rotation revokes it
// (api_key_rotations.h); revoked keys are neither found nor listed, and nothing deletes a key.
//
// Every operation runs its statements on the Db it is given without a transaction: handed the
// store, it holds the connection for its whole sequence; side writes (the last-use stamp, the usage
// counter, the revocation of a key whose rotation grace has passed) ignore their own failures.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// A presented key that was found: its merchant (in whatever state) and the key as read, before
// this use was stamped.
struct KeyHolder {
  Merchant merchant{};
  APIKey key{};
};

// A presented key that may make the request, with the policy that allowed it.
struct KeyGrant {
  Merchant merchant{};
  APIKey key{};
  APIKeyPolicy policy{};
};

// Inserts the key "active" under the hash of its plaintext, with the record's id, merchant, label,
// prefix and times, never used.
[[nodiscard]] common::Status create_api_key(Db db, const APIKey& key);

// The active key of that text (trimmed; blank finds nothing) with its merchant, stamping its last
// use and update now; nothing for a blank, unknown or revoked key.
[[nodiscard]] common::Result<std::optional<KeyHolder>> authenticate_api_key(Db db, std::string_view key);

// authenticate_api_key, then the checks of one request, in this order, the first failure ending it:
//   - the key's newest active rotation has a grace time that has passed: the key is revoked now,
//     its active rotations expired, and the request fails with "api key rotation grace period
//     expired" (the next use finds no key);
//   - no policy: "api key policy missing";
//   - the policy does not grant `required_scope`: "api key missing required scope: <scope>";
//   - the policy does not admit `client_ip`: "api key ip not allowed".
// A request refused by these checks has still stamped the key's use. One that passes counts in
// the key's usage row of the current minute. Nothing (and no error) for a key that is not found;
// store errors of the reads are returned.
[[nodiscard]] common::Result<std::optional<KeyGrant>> authenticate_api_key_request(Db db, std::string_view key,
                                                                                  std::string_view client_ip,
                                                                                  std::string_view required_scope);

// The merchant's active keys, oldest `created_at` first, without their text.
[[nodiscard]] common::Result<std::vector<APIKey>> list_api_keys(Db db, std::string_view merchant_id);

// "revoked", updated now; an unknown id changes nothing.
[[nodiscard]] common::Status revoke_api_key(Db db, std::string_view id);

// Inserts the key's policy, or replaces the scopes, addresses and last rotation of its stored one.
[[nodiscard]] common::Status upsert_api_key_policy(Db db, const APIKeyPolicy& policy);
// The key's policy, or nothing when it has none.
[[nodiscard]] common::Result<std::optional<APIKeyPolicy>> get_api_key_policy(Db db, std::string_view key_id);

}  // namespace tarvel::merchant
