#pragma once
// The dashboard's view of the merchant's API keys: the list with their policies, and new keys. A
// key's text is shown once, in the answer that made it; lists carry no "plaintext".
//
// Nobody hands a key more than they hold: every scope of a new key (and of a key being rotated,
// api_key_rotation.h) must be held by the caller as a permission (permissions.h
// holds_all_scopes), else 403 "insufficient permission"; and a new key, which works at once
// without a session, needs a step-up of the caller's own within kDefaultStepUpWindow.
//
// Threading: any number of request tasks.

#include <string_view>

#include "common/http_server.h"
#include "common/timestamp.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Makes and stores a new key of the merchant with `label`, created now, together with its policy of
// the scopes and addresses given: both or neither, since a key without a policy grants nothing and
// must not be handed out as made. The record holds the key's text. Errors: the store's.
[[nodiscard]] common::Result<APIKey> mint_api_key(Db db, std::string_view merchant_id, std::string_view label,
                                                  std::string_view scopes_csv, std::string_view allowed_ips_csv,
                                                  common::Time now);

// /api/v1/security/api-keys, for holders of "apikey.manage": GET lists the merchant's active keys,
// oldest first, as [{"key", "policy" (null when none can be read)}]; POST {"label" ("dashboard"
// when blank), "scopes_csv" ("wallet.read" when blank), "allowed_ips_csv"} makes a key: 201
// {"api_key", "id", "prefix"}. Every method but GET passes the settings lock first.
void handle_api_keys_manage(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
