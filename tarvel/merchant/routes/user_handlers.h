#pragma once
// The dashboard's session and user endpoints: a signed-in user lists and ends their own sessions;
// a holder of "user.manage" lists the merchant's users, creates staff users and locks or unlocks
// them.
//
// Nobody hands on more than they hold: a new user's role must be one of the role table, and its
// role's permissions and its extra ones, like those of a user being locked or unlocked, must all
// be held by the caller (permissions.h holds_all_of_user), else 403 "insufficient permission".
// Creating a user, whose first sign-in starts stepped up, needs a step-up of the caller's own
// within kDefaultStepUpWindow. Addresses are unique across all merchants.
//
// Guards run before the method is looked at; changes pass the settings lock first. Threading: any
// number of request tasks.

#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kSessionsPath = "/api/v1/security/sessions/";
inline constexpr std::string_view kUserDetailPath = "/api/v1/security/users/";

// /api/v1/security/sessions and below: GET lists the caller's active sessions, newest first;
// DELETE <id> revokes it when it is one of the caller's (another id changes nothing), 200 {"ok"};
// no id: 400 "session id required".
void handle_security_sessions(Service& service, common::http::Exchange& exchange);

// POST /api/v1/security/sessions/revoke-others, with a recent step-up: revokes every other active
// session of the caller; 200 {"ok"}.
void handle_security_revoke_other_sessions(Service& service, common::http::Exchange& exchange);

// /api/v1/security/users: GET lists the merchant's users, oldest first; POST {"email",
// "display_name", "password", "role" ("viewer" when blank), "permissions"} creates one: 201
// {"user"}, with "verify_token" (the issued token record) when tokens are returned in development.
void handle_users(Service& service, common::http::Exchange& exchange);

// POST /api/v1/security/users/<id>/lock or /unlock: the merchant's user becomes "locked" or
// "active" (another merchant's id changes nothing); 200 {"ok"}. No id: 400 "user id required";
// any other shape or method: 404 "not found".
void handle_user_detail(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
