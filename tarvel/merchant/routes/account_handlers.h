#pragma once
// The account endpoints of the dashboard: whether the service still needs its first owner, the
// one-time bootstrap of that owner, who the signed-in caller is, and the two ways a session
// re-verifies (password, with the TOTP code when two factors are on; or the TOTP code alone) so
// that the security endpoints accept its risky changes for a while.
//
// Handlers that need a session run its guard before they look at the method. Failures to record
// the step-up or the audit entry never change an answer. Threading: any number of request tasks.

#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kEncryptedBackupMarker = "TARVEL_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_CR5I=1";

// GET /api/v1/auth/bootstrap-status: 200 {"needs_bootstrap": no user exists, "user_count": n}.
void handle_auth_bootstrap_status(Service& service, common::http::Exchange& exchange);

// POST /tarveladmin/bootstrap-owner: the first owner (owners.h bootstrap_owner); 201 {"merchant_id",
// "ok", "user"}, or 400 {"error": <its refusal>}. No session is made.
void handle_bootstrap_owner(Service& service, common::http::Exchange& exchange);

// /api/v1/auth/me, any method: 200 {"merchant", "policy" (null when it cannot be had), "session",
// "user"} of the signed-in caller.
void handle_auth_me(Service& service, common::http::Exchange& exchange);

// POST /api/v1/auth/reverify {"password", "otp"}: 401 "invalid credentials" for a wrong password,
// then, with two factors on, 401 "invalid 2FA code" for a code that is not valid now; otherwise the
// session is stepped up now: 200 {"ok", "step_up_at"}.
void handle_auth_reverify(Service& service, common::http::Exchange& exchange);

// POST /api/v1/auth/2fa-stepup {"otp"}: a user without two factors gets 403 {"error", "marker",
// "two_fa_required": true} before the body is read; a code not valid now 401 "invalid 2FA code";
// otherwise the session is stepped up now: 200 {"marker", "ok", "step_up_at", "two_fa_stepup"}.
void handle_auth_2fa_stepup(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
