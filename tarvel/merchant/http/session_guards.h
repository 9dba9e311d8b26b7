#pragma once
// The guards every handler of the web API runs before it acts: the caller's dashboard session
// (accounts/sessions.h), its permission, a recent re-verification, and the merchant's settings
// lock (accounts/policies.h). Each answers the caller itself and gives nothing (or false) when the
// request may not go on.

#include <optional>
#include <string_view>

#include "common/duration.h"
#include "common/http_server.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// 500 {"error": <store error>}; 401 {"error":"login required"} without a valid session;
// 403 {"error":"insufficient permission"}; 401 {"error":"step_up_required","reauth_required":true}
// when the last re-verification is older than the window (kDefaultStepUpWindow when zero or less).
std::optional<AuthContext> require_auth_user(const Service& service, common::http::Exchange& exchange);
std::optional<AuthContext> require_permission(const Service& service, common::http::Exchange& exchange,
                                              std::string_view permission);
std::optional<AuthContext> require_recent_auth(const Service& service, common::http::Exchange& exchange,
                                               common::Duration window);

// The step-up test of require_recent_auth for a caller already signed in: false, after the 401,
// unless stepped_up.
bool require_step_up(const Service& service, common::http::Exchange& exchange, const AuthContext& auth,
                     common::Duration window);

// False, after answering 403 {"error":"settings_locked","locked_until":<time>}, while the
// merchant's settings are locked, or 500 {"error":<the store's error>} when the policy can be
// neither read nor created (a gate that cannot tell stays shut); true otherwise.
bool ensure_settings_unlocked(const Service& service, common::http::Exchange& exchange, std::string_view merchant_id);

}  // namespace tarvel::merchant
