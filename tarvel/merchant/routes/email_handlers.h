#pragma once
// The two e-mail token flows: a signed-in user asks for an address verification token and whoever
// holds it confirms the address; anyone asks for a password-reset token for an address and whoever
// holds it sets a new password. Tokens are single-use and of one kind each (a verification token
// does not reset a password); they are trimmed before they are looked up. In development
// (Config::dev_return_email_tokens) the requests answer the issued token record under "token".
//
// Every handler accepts POST only (405; the verification request runs its session guard first)
// and a JSON body (400 "bad json"). None writes an audit entry. Threading: any number of request
// tasks.

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// POST /api/v1/auth/email/verify/request: issues (and mails) a "verify_email" token for the
// caller; 200 {"ok"}.
void handle_email_verify_request(Service& service, common::http::Exchange& exchange);

// POST /api/v1/auth/email/verify/confirm {"token"}: marks the token's user's address verified;
// 200 {"ok"}, or 400 "invalid or expired token".
void handle_email_verify_confirm(Service& service, common::http::Exchange& exchange);

// POST /api/v1/auth/password-reset/request {"email"}: issues (and mails) a "password_reset" token
// when a user has the address; 200 {"ok"} either way.
void handle_password_reset_request(Service& service, common::http::Exchange& exchange);

// POST /api/v1/auth/password-reset/confirm {"token", "password"}: the token is spent first, then
// the password checked (400 "password must be at least 10 characters"), then in one change stored
// with every session of the user revoked, so whoever held the old password is signed out (500 with
// neither done when that fails); 200 {"ok"}.
void handle_password_reset_confirm(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
