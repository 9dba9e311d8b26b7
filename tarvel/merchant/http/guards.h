#pragma once
// The caller guards of the merchant web API's admin and scanner endpoints, the token a request
// presents, the API-key scope a request needs, and the path splitter of the detail handlers.
//
// A guard that gives false has answered the request already; the handler stops. Tokens are
// compared in constant time. Pure functions of the request and the settings; any number of request
// tasks may call them at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_server.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The token a request presents: the "X-API-Key" header, trimmed, when not empty; else the text after
// a "Bearer " scheme word (any case) of the "Authorization" header, trimmed; else empty. The same
// token serves as admin token, scanner token or API key, by the guard that reads it.
std::string subtle_token(const common::http::Request& request);

// 403 {"error":"scanner token not configured"} without a configured scanner token; 401
// {"error":"unauthorized scanner"} unless the presented token equals it.
bool require_scanner(const Service& service, common::http::Exchange& exchange);

// 403 {"error":"admin token not configured"} without a configured admin token; 401
// {"error":"unauthorized"} unless the presented token equals it.
bool require_admin(const Service& service, common::http::Exchange& exchange);

// The caller of a merchant endpoint: its merchant, and either the API key it presented or its
// dashboard session (whose handlers check the user's permissions instead of scopes, and audit).
struct MerchantCaller {
  Merchant merchant;
  std::optional<APIKey> key;
  std::optional<AuthContext> session;  // set exactly when `key` is not
};

// A valid dashboard session passes with its merchant (session errors count as no session);
// otherwise the presented token must be an active API key whose policy grants the request's scope
// from the client's address (store/api_keys.h authenticate_api_key_request): its refusal or a
// store error answers 401 {"error": <its text>}, no usable key 401 {"error":"unauthorized"}.
std::optional<MerchantCaller> require_merchant(const Service& service, common::http::Exchange& exchange);

// Whether the caller may act: a session caller needs `permission` (has_permission, else 403
// {"error":"insufficient permission"}); a key caller passes, its scope checked by the guard.
bool caller_permitted(const MerchantCaller& caller, common::http::Exchange& exchange, std::string_view permission);

// The scope an API key needs for a request with this method and (decoded) path; the first matching
// rule wins, "wallet.read" when none does. Rules in order: POST /api/v1/transfers/quote
// "transfer.quote"; POST /api/v1/transfers "transfer.write"; GET /api/v1/transfers "transfer.read";
// POST below /api/v1/transfers/ ending "/cancel" "transfer.write"; anything else below
// /api/v1/transfers/ "transfer.read"; POST /api/v1/wallets "wallet.write"; DELETE below
// /api/v1/wallets/ "wallet.write"; paths beginning /api/v1/wallets, and /api/v1/address/validate
// and /api/v1/client-scan/outputs "wallet.read"; the client-transfer intent, submit and record
// paths and /api/v1/v19-migration/import-credit, any method, "transfer.write"; POST
// /api/v1/webhooks "webhook.write"; GET /api/v1/webhooks "webhook.read"; POST below
// /api/v1/webhooks/ "webhook.write"; POST below /api/v1/payment-intents/ ending "/scanner-output"
// "scanner.write"; POST on paths beginning /api/v1/payment-intents "intent.write".
std::string required_api_scope(std::string_view method, std::string_view path);
// The same for a request, by its decoded path.
std::string required_api_scope_for_request(const common::http::Request& request);

// The segments of `path` after `prefix`: the prefix removed (when the path begins with it), every
// "/" trimmed from both ends, then split at every "/" with empty inner segments kept; no segments
// when nothing is left.
std::vector<std::string> split_tail(std::string_view path, std::string_view prefix);

}  // namespace tarvel::merchant
