/*
 * Stores API keys by hash and decides whether a presented key may make a request. The request
 * check builds on the plain lookup, then asks the rotation rows for a grace time and the policy
 * for scope and address, and counts the use last. The lookup requires the active state, so a
 * revocation takes effect at the next lookup without deleting anything. create_api_key writes no
 * policy, and the request check refuses the key until upsert_api_key_policy has stored one.
 */
#include "tarvel/merchant/store/api_keys.h"

#include "common/sqlite/statement.h"
#include "common/strings.h"
#include "tarvel/merchant/api_key_policy.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/store/api_key_rotations.h"

namespace tarvel::merchant {
namespace {

// The hash is left out, so it does not reach a listing.
constexpr const char* kKeyColumns = "id, merchant_id, label, prefix, created_at, updated_at, last_used_at";

// Braced initialisers run left to right and each read takes the next column, so moving a field
// means moving its column in both queries that use this reader.
APIKey read_key(sql::Row& row) {
  return APIKey{.id = row.text(), .merchant_id = row.text(), .label = row.text(), .prefix = row.text(),
                .created_at = row.time(), .updated_at = row.time(), .last_used_at = row.time()};
}

KeyHolder read_holder(sql::Row& row) {
  // Takes the first seven columns, so the joined query must select the key's columns ahead of the
  // merchant's five.
  KeyHolder holder{.key = read_key(row)};
  holder.merchant = Merchant{.id = row.text(), .name = row.text(), .state = row.text(), .created_at = row.time(),
                             .updated_at = row.time()};
  return holder;
}

// Adds one use to the key's row of the current minute.
void count_use(const Db& db, std::string_view key_id) {
  // Integer division drops the seconds: 125 / 60 * 60 = 120, so uses from 120 to 179 share one
  // row.
  const std::int64_t window_start = db.now().unix_seconds() / 60 * 60;
  (void)sql::guarded([&]() -> common::Status {
    sql::exec(db,
              "INSERT INTO api_key_usage_counters (api_key_id, window_start, count) VALUES (?1, ?2, 1) "
              "ON CONFLICT (api_key_id, window_start) DO UPDATE SET count = count + 1",
              key_id, window_start);
    return {};
  });
}

}  // namespace

common::Status create_api_key(Db db, const APIKey& k) {
  return sql::guarded([&]() -> common::Status {
    sql::exec(
        db,
        "INSERT INTO api_keys (id, merchant_id, label, prefix, hash, state, created_at, updated_at, last_used_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?7, 0)",
        k.id, k.merchant_id, k.label, k.prefix, hash_secret(k.plaintext.view()), k.created_at, k.updated_at);
    return {};
  });
}

common::Result<std::optional<KeyHolder>> authenticate_api_key(Db db, std::string_view key) {
  // Returns before anything is hashed or the store is asked.
  if (common::trim_space(key).empty()) return std::nullopt;
  auto holder = sql::guarded([&]() -> common::Result<std::optional<KeyHolder>> {
    return sql::query_one(db,
                          "SELECT k.id, k.merchant_id, k.label, k.prefix, k.created_at, k.updated_at, k.last_used_at, "
                          "m.id, m.name, m.state, m.created_at, m.updated_at FROM api_keys k "
                          "JOIN merchants m ON m.id = k.merchant_id WHERE k.hash = ?1 AND k.state = 'active' LIMIT 1",
                          read_holder, hash_secret(key));
  });
  if (holder && *holder) {
    (void)sql::guarded([&]() -> common::Status {
      // A use moves updated_at as well, so that time does not tell an edit of the key from a use.
      sql::exec(db, "UPDATE api_keys SET last_used_at = ?1, updated_at = ?1 WHERE id = ?2", db.now(),
                (*holder)->key.id);
      return {};
    });
  }
  return holder;
}

common::Result<std::optional<KeyGrant>> authenticate_api_key_request(Db db, std::string_view key,
                                                                    std::string_view client_ip,
                                                                    std::string_view required_scope) {
  auto holder = authenticate_api_key(db, key);
  if (!holder) return common::fail(holder.error());
  if (!*holder) return std::nullopt;
  // Refers into `holder`, which must stay in place to the end; moving the merchant out at the
  // return leaves the key intact.
  const APIKey& found = (*holder)->key;

  auto grace = active_rotation_grace(db, found.id);
  if (!grace) return common::fail(grace.error());
  // No rotation, or a zero grace time, sets no limit. A use at exactly the grace time still passes
  // this check.
  if (*grace && !(*grace)->is_zero() && db.now() > **grace) {
    (void)retire_rotated_api_key(db, found.id);
    // Refused even when the retirement failed: the rotation is then still active, so the next use
    // meets the same expired grace and tries again.
    return common::fail("api key rotation grace period expired");
  }
  auto policy = get_api_key_policy(db, found.id);
  if (!policy) return common::fail(policy.error());
  // A missing policy is a refusal, not free access, and the checks below dereference the policy.
  if (!*policy) return common::fail("api key policy missing");
  if (!scope_allowed((*policy)->scopes_csv, required_scope)) {
    return common::fail("api key missing required scope: {}", required_scope);
  }
  if (!ip_allowed((*policy)->allowed_ips_csv, client_ip)) return common::fail("api key ip not allowed");

  // Placed after the checks, so a refused request does not raise the counter.
  count_use(db, found.id);
  return KeyGrant{.merchant = std::move((*holder)->merchant), .key = found, .policy = std::move(**policy)};
}

common::Result<std::vector<APIKey>> list_api_keys(Db db, std::string_view merchant_id) {
  return sql::guarded([&]() -> common::Result<std::vector<APIKey>> {
    // Keys with equal created_at come in no fixed order.
    return sql::query_all(db,
                          fmt::format("SELECT {} FROM api_keys WHERE merchant_id = ?1 AND state = 'active' "
                                      "ORDER BY created_at ASC",
                                      kKeyColumns),
                          read_key, merchant_id);
  });
}

common::Status revoke_api_key(Db db, std::string_view id) {
  return sql::guarded([&]() -> common::Status {
    // Revoking twice succeeds and moves updated_at again. Rotation rows stay as they are;
    // retire_rotated_api_key ends those too.
    sql::exec(db, "UPDATE api_keys SET state = 'revoked', updated_at = ?1 WHERE id = ?2", db.now(), id);
    return {};
  });
}

common::Status upsert_api_key_policy(Db db, const APIKeyPolicy& p) {
  return sql::guarded([&]() -> common::Status {
    // The conflict on api_key_id keeps one policy per key. Every other field is replaced, so a
    // caller changing only the scopes must pass the stored addresses and rotation time back in.
    sql::exec(db,
              "INSERT INTO api_key_policies (api_key_id, scopes_csv, allowed_ips_csv, last_rotated_at) "
              "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (api_key_id) DO UPDATE SET scopes_csv = excluded.scopes_csv, "
              "allowed_ips_csv = excluded.allowed_ips_csv, last_rotated_at = excluded.last_rotated_at",
              p.api_key_id, p.scopes_csv, p.allowed_ips_csv, p.last_rotated_at);
    return {};
  });
}

common::Result<std::optional<APIKeyPolicy>> get_api_key_policy(Db db, std::string_view key_id) {
  return sql::guarded([&]() -> common::Result<std::optional<APIKeyPolicy>> {
    // A key without a policy gives an empty optional, not an error; the request check turns that
    // into its refusal.
    return sql::query_one(
        db,
        "SELECT api_key_id, scopes_csv, allowed_ips_csv, last_rotated_at FROM api_key_policies WHERE api_key_id = ?1",
        [](sql::Row& row) {
          return APIKeyPolicy{.api_key_id = row.text(), .scopes_csv = row.text(), .allowed_ips_csv = row.text(),
                              .last_rotated_at = row.time()};
        },
        key_id);
  });
}

}  // namespace tarvel::merchant
