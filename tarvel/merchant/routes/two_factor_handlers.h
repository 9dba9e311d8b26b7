#pragma once
// Turning TOTP two-factor sign-in on and off from the dashboard. A user's two factors are off (no
// secret), pending (a secret not yet confirmed) or on: setup makes a new pending secret (replacing
// an earlier pending one), confirm proves a first code and turns them on with eight fresh recovery
// codes, cancel drops a pending secret, and disable turns them off with the password and, when on,
// a code. Setup, confirm and cancel refuse a user whose two factors are on (409).
//
// Every handler first needs a session re-verified within kDefaultStepUpWindow (401 "login
// required" or "step_up_required"), then POST (405). Threading: any number of request tasks.

#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/secret.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The issuer the authenticator shows: the configured brand name, trimmed, or "Tarvel" when blank.
std::string totp_issuer(const Config& config);

// The text with every byte but ASCII letters, digits and "-_.~" percent-escaped (upper-case hex),
// a space written as "+": the escaping of a URL query component.
std::string query_escape(std::string_view text);

// "otpauth://totp/<issuer>:<email>?secret=<secret>&issuer=<issuer>", issuer and e-mail escaped as
// query components.
common::SecretString otpauth_url(std::string_view issuer, std::string_view email, std::string_view secret);

// POST /api/v1/security/2fa/setup: 200 {"ok", "otpauth_url", "pending": true, "secret"} (32
// base32 characters).
void handle_2fa_setup(Service& service, common::http::Exchange& exchange);

// POST /api/v1/security/2fa/confirm {"code"}: 400 "no pending 2FA setup; click Setup 2FA first"
// without a pending secret, 400 "invalid code" for a code not valid now; else 200 {"enabled":
// true, "ok", "recovery_codes": [8, sorted]}, shown this once. The codes and the switch are stored
// in one change: 500 with neither stored when that fails.
void handle_2fa_confirm(Service& service, common::http::Exchange& exchange);

// POST /api/v1/security/2fa/cancel: 200 {"ok", "pending": false}; also when already off.
void handle_2fa_cancel(Service& service, common::http::Exchange& exchange);

// POST /api/v1/security/2fa/disable {"password", "otp"}: 401 "invalid credentials" for a wrong
// password or, with two factors on, a wrong code (the two are not told apart); else 200
// {"enabled": false, "ok"}, any pending secret dropped as well.
void handle_2fa_disable(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
