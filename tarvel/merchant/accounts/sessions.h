#pragma once
// Dashboard sign-ins: the sessions behind the guards every handler of the web API runs before it
// acts (http/session_guards.h).
//
// A session is a bearer token in the cookie kSessionCookie; the store keeps only its hash. Its
// expiry slides: every authenticated use moves it to now plus the session lifetime, so a session
// ends only after a full lifetime unused. A session presented after its expiry is revoked then and
// there; one of a locked user is refused but stays active, and works again once the user is
// unlocked. Step-up: a session starts re-verified at its creation; the re-verification handlers
// move that time, and requests that need a recent one are refused after the window.
//
// Ids only: nothing here checks that a session or user belongs to the caller's merchant (the
// handlers do). Threading: any number of request tasks at once; each store operation is one
// statement, so two renewals of one session are independent and the last one wins.

#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/http_server.h"
#include "common/random.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/sealing.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kSessionCookie = "tarvel_dashboard_session";
// The step-up window of a re-verification test when it is given none.
inline constexpr common::Duration kDefaultStepUpWindow = std::chrono::seconds(900);

// The caller of a request with a valid session.
struct AuthContext {
  UserSession session;  // as read, before this request's renewal
  User user;
  Merchant merchant;
  common::SecretString token;  // the session's token, trimmed
};

struct NewSession {
  UserSession session;
  common::SecretString token;  // 48 hex digits, for the cookie; handed out once
};

// The configured session lifetime, or 12 hours when it is zero or negative.
common::Duration session_ttl(const Config& config);

// A label for the device a User-Agent names: "iPhone", "Android", "Windows browser", "Mac browser",
// "Linux browser" or "Browser session", the first whose marks the lower-cased text holds.
std::string infer_device_label(std::string_view user_agent);

// Signs the user in: a new active session (created, last seen and stepped up now, expiring after
// the lifetime) with the client's address, user agent and device label, stored under the hash of a
// fresh token. A failed insert is returned and no token is handed out.
[[nodiscard]] common::Result<NewSession> create_user_session(const Service& service, const User& user,
                                                             const common::http::Request& request,
                                                             common::RandomSource& random = common::os_random());

// The caller of the request: nothing without a (non-blank) first session cookie, for a token of no
// active session, an expired session (revoked now), a missing or inactive user, or a missing
// merchant; otherwise renews the session. Store errors are returned.
[[nodiscard]] common::Result<std::optional<AuthContext>> session_from_request(const Service& service,
                                                                             const common::http::Request& request);

// session_from_request with errors taken as nothing.
std::optional<AuthContext> current_auth(const Service& service, const common::http::Request& request);

// The trimmed session cookie of a request with a valid session, else empty.
common::SecretString current_dashboard_session_token(const Service& service, const common::http::Request& request);

// Whether the session re-verified within the window (kDefaultStepUpWindow when zero or less).
bool stepped_up(const Service& service, const AuthContext& auth, common::Duration window);

}  // namespace tarvel::merchant
