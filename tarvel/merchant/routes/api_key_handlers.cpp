/*
 * Lists a merchant's API keys with their policies and makes new ones for a signed-in user.
 * handle_api_keys_manage applies the permission check and the settings lock, then passes the
 * session's AuthContext to list_keys or create_key, which take the merchant from it and not from
 * the request. create_key settles the defaults and checks the scopes before mint_api_key stores
 * the key and its policy. Rotation uses mint_api_key too, so that function does no permission
 * check and relies on its caller for it.
 */
#include "tarvel/merchant/routes/api_key_handlers.h"

#include <optional>
#include <vector>

#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/api_key_policy.h"
#include "tarvel/merchant/http/account_requests.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/api_keys.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kDashboardKeyLabel = "dashboard";

struct ListedKey {
  APIKey key;
  std::optional<APIKeyPolicy> policy;
};

void write_json(common::JsonWriter& w, const ListedKey& listed) {
  w.begin_object().field("key", listed.key).field("policy", listed.policy).end_object();
}

struct CreatedKey {
  const APIKey& key;
};

void write_json(common::JsonWriter& w, const CreatedKey& a) {
  w.begin_object()
      .field("api_key", a.key.plaintext.view())
      .field("id", a.key.id)
      .field("prefix", a.key.prefix)
      .end_object();
}

void list_keys(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  auto keys = list_api_keys(service.store(), auth.merchant.id);
  if (!keys) return write_err(exchange, 500, keys.error().message());
  std::vector<ListedKey> listed;
  listed.reserve(keys->size());
  for (APIKey& key : *keys) {
    // The policy is read before the key is moved into the list, since the lookup needs key.id. A
    // failed read gives a null policy and does not fail the whole list.
    auto policy = get_api_key_policy(service.store(), key.id);
    listed.push_back({.key = std::move(key), .policy = policy ? std::move(*policy) : std::nullopt});
  }
  // The qualifier is needed: the write_json overloads in this unnamed namespace hide the one that
  // writes an answer.
  merchant::write_json(exchange, 200, listed);
}

void create_key(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  if (!require_step_up(service, exchange, auth, kDefaultStepUpWindow)) return;
  const auto request = read_request<APIKeyCreateRequest>(exchange);
  if (!request) return;
  const std::string_view asked = common::trim_space(request->scopes_csv);
  // The default is settled before the scope check, so a blank request is still refused with 403
  // when the caller does not hold "wallet.read".
  const std::string_view scopes = asked.empty() ? kFallbackKeyScopes : asked;
  if (!holds_all_scopes(auth.user, scopes)) return write_err(exchange, 403, "insufficient permission");
  const std::string_view label = common::trim_space(request->label);
  auto key = mint_api_key(service.store(), auth.merchant.id, label.empty() ? kDashboardKeyLabel : label, scopes,
                          common::trim_space(request->allowed_ips_csv), service.now().utc());
  if (!key) return write_err(exchange, 500, key.error().message());
  // The details come from the request, which was read before the key existed, so the new key's
  // text cannot be in them.
  audit_from_request(service, exchange.request(), &auth,
                     {.category = "apikey", .action = "create", .target_type = "apikey", .target_id = key->id},
                     audit_details(*request));
  write_secret_json(exchange, 201, CreatedKey{*key});
}

}  // namespace

common::Result<APIKey> mint_api_key(Db db, std::string_view merchant_id, std::string_view label,
                                    std::string_view scopes_csv, std::string_view allowed_ips_csv, common::Time now) {
  std::string text = new_api_key();
  APIKey key{.id = new_id("key"),
             .merchant_id = std::string(merchant_id),
             .label = std::string(label),
             .prefix = text.substr(0, kAPIKeyPrefixLength),
             .created_at = now,
             .updated_at = now,
             .plaintext = common::SecretString(text)};
  // Wipes the local text; the prefix and plaintext above must be taken from it before this line.
  common::secure_zero(text.data(), text.size());
  // An error returned from either write fails the whole change, so the caller gets that error and
  // no key.
  const common::Status stored = db.atomically([&](Db tx) -> common::Status {
    if (auto created = create_api_key(tx, key); !created) return created;
    return upsert_api_key_policy(tx, APIKeyPolicy{.api_key_id = key.id,
                                                  .scopes_csv = std::string(scopes_csv),
                                                  .allowed_ips_csv = std::string(allowed_ips_csv),
                                                  .last_rotated_at = now});
  });
  if (!stored) return common::fail(stored.error());
  return key;
}

void handle_api_keys_manage(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "apikey.manage");
  if (!auth) return;
  const std::string& method = exchange.request().method;
  // The lock comes before the method is sorted out, so under a lock an unsupported method such as
  // DELETE meets the lock's refusal and not the 405.
  if (method != "GET" && !ensure_settings_unlocked(service, exchange, auth->merchant.id)) return;
  if (method == "GET") return list_keys(service, exchange, *auth);
  if (method == "POST") return create_key(service, exchange, *auth);
  write_method_not_allowed(exchange);
}

}  // namespace tarvel::merchant
