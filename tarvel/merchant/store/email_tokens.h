#pragma once
// Single-use e-mail tokens (address verification, password reset), found by kind and the hash of
// the token (credentials.h hash_secret); the token itself is never stored. A token is "active"
// until it is consumed in time ("used") or presented late ("expired"); one never presented stays
// "active" and unusable after its expiry. Issuing a token retires no earlier one.

#include <optional>
#include <string_view>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the token's row under `token_hash` with the record's fields (not its plaintext).
[[nodiscard]] common::Status create_email_token(Db db, std::string_view token_hash, const EmailToken& token);

// Hands out the active token of that kind and hash at most once: now "used", with `used_at` now.
// Nothing for a token of another kind, one that was used, or one past its expiry (which becomes
// "expired"). The marking takes effect only while the row is still "active", so of concurrent
// consumers of one token (in this process or another) exactly one receives it.
[[nodiscard]] common::Result<std::optional<EmailToken>> consume_email_token(Db db, std::string_view kind,
                                                                           std::string_view token_hash);

}  // namespace tarvel::merchant
