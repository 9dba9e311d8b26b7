#pragma once
// How a browser becomes a signed-in dashboard user and stops being one: the dashboard page, the
// login form and its JSON twin, public sign-up of an owner with a new merchant, logout, and the
// workspace API key a session may load for the console.
//
// The session cookie kSessionCookie carries the session token: Path "/", HttpOnly, SameSite Strict,
// Secure when the request came over TLS or says it did (request_secure), and Expires fixed at
// sign-in (the server slides the stored expiry on each use; the cookie does not move). Logout
// always answers a clearing cookie, with or without a session.
//
// A browser client is a request whose Accept and Content-Type headers both lack
// "application/json" (any case); every other request is a JSON client. Login failures answer the
// 401 login page to both kinds and write no audit row; successes are audited.
//
// The workspace key of a session lives in the service's table (Service::set_workspace_key) from a
// workspace POST, a sign-up or a workspace import until a workspace DELETE, logout or the end of the
// process; revoking the session elsewhere leaves it.
//
// Threading: any number of request tasks at once.

#include <optional>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/sealing.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The handlers, each for its own path: "/tarveladmin" (GET: the console when signed in, else the
// login page; other methods 405), "/tarveladmin/login" (GET, POST), "/tarveladmin/signup" (GET,
// HEAD, POST), "/tarveladmin/logout" (GET, POST) and "/tarveladmin/workspace" (GET, POST, DELETE).
void handle_dashboard(Service& service, common::http::Exchange& exchange);
void handle_dashboard_login(Service& service, common::http::Exchange& exchange);
void handle_dashboard_signup(Service& service, common::http::Exchange& exchange);
void handle_dashboard_logout(Service& service, common::http::Exchange& exchange);
void handle_dashboard_workspace(Service& service, common::http::Exchange& exchange);

// Whether the request is a browser client (see above).
bool browser_client(const common::http::Request& request);

// The whole body, at most kMaxRequestBody bytes (request_chain.h); nothing once the request is
// answered (413 {"error": "request body too large"} for a longer body, 400 {"error": <reason>} when
// it cannot be read).
std::optional<std::string> read_dashboard_body(common::http::Exchange& exchange);

// The workspace key loaded in a session and what it unlocks.
struct WorkspaceKeyHolder {
  common::SecretString key{};          // the stored key; empty when none
  std::optional<Merchant> merchant{};  // the key's merchant while the key is active
};

// The session's stored key looked up (authenticate_api_key): an unknown or revoked key gives no
// merchant. Errors: the store's.
[[nodiscard]] common::Result<WorkspaceKeyHolder> dashboard_workspace_merchant(const Service& service,
                                                                            std::string_view session_token);

// The trimmed key as the pages show it: its first 12 bytes and "…" when longer, else whole.
std::string masked_workspace_key(std::string_view key);

}  // namespace tarvel::merchant
