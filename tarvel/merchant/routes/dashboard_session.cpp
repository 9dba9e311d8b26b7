/*
 * Serves the dashboard page and its sign-in, sign-up, sign-out and workspace requests. Sign-in and
 * sign-up check the input, create a stored session, put its token in a cookie and then answer with
 * a redirect for browsers or JSON for other clients. The service also holds a workspace key per
 * session token, apart from the stored session: sign-up and the workspace POST set it, sign-out
 * and the workspace DELETE empty it. Helpers that return an empty optional have already sent the
 * error answer, so their callers must return without answering again.
 */
#include "tarvel/merchant/routes/dashboard_session.h"

#include <fmt/format.h>

#include "common/http_content.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/cookies.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/accounts/workspace_file.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/request_chain.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"
#include "tarvel/merchant/web/console_page.h"
#include "tarvel/merchant/web/dashboard_forms.h"
#include "tarvel/merchant/web/login_page.h"
#include "tarvel/merchant/web/security_headers.h"

namespace tarvel::merchant {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kDashboardPath = "/tarveladmin";
constexpr std::string_view kSignupNote =
    "Account/workspace created without a default wallet. Use the Wallet tab to create or restore a local 24-word "
    "wallet.";

// A page answer with the dashboard's security headers.
void respond_page(const Service& service, common::http::Exchange& exchange, unsigned status, std::string body) {
  common::http::Headers headers;
  set_dashboard_security_headers(headers, service.config(), request_secure(exchange.request()));
  headers.set("Content-Type", kHtml);
  (void)exchange.respond({.status = status, .headers = std::move(headers), .body = std::move(body)});
}

// Builds its own headers, so anything the caller has gathered, such as a cookie, is not sent with
// the page. An empty message is used for a plain visit.
void respond_login_page(const Service& service, common::http::Exchange& exchange, unsigned status,
                        std::string_view message) {
  respond_page(service, exchange, status, render_login_page(service, message));
}

// Status 303 makes the browser follow with a GET, so reloading the page it lands on does not
// repeat the POST. The caller's headers, including any cookie, travel with it.
void redirect(common::http::Exchange& exchange, common::http::Headers headers, std::string_view location) {
  headers.set("Location", location);
  (void)exchange.respond({.status = 303, .headers = std::move(headers)});
}

// The session cookie of a sign-in, or the clearing one when `token` is empty.
std::string session_cookie(const common::http::Request& request, std::string_view token, common::Time expires) {
  // With an empty token on a plain connection the attributes come out as "Path=/; Max-Age=0;
  // HttpOnly; SameSite=Strict", which makes the browser drop the cookie at once. The name and path
  // must match those of the sign-in cookie, or the browser would keep the old one.
  std::string cookie = fmt::format("{}={}; Path=/; ", kSessionCookie, token);
  // The expiry is ignored when the token is empty, so sign-out can pass a default time.
  cookie += token.empty() ? std::string("Max-Age=0") : "Expires=" + common::http::format_http_date(expires);
  cookie += "; HttpOnly";
  // Marked Secure only when the request itself was, since browsers may refuse such a cookie over
  // plain HTTP.
  if (request_secure(request)) cookie += "; Secure";
  return cookie + "; SameSite=Strict";
}

// Starts the signed-in session of `user`: the session, the user's last login, the cookie on
// `headers`. Answers 500 itself and gives nothing when the session cannot be stored.
std::optional<AuthContext> sign_in(const Service& service, common::http::Exchange& exchange, const User& user,
                                   const Merchant& merchant, common::http::Headers& headers) {
  // The session comes first because the cookie needs its token and expiry; on failure the caller's
  // headers stay untouched. Failing to record the last login does not stop the sign-in.
  auto created = create_user_session(service, user, exchange.request());
  if (!created) {
    write_err(exchange, 500, created.error().message());
    return std::nullopt;
  }
  (void)touch_user_login(service.store(), user.id);
  // Must run before the return below, which moves the session and token out of the created value.
  headers.add("Set-Cookie", session_cookie(exchange.request(), created->token.view(), created->session.expires_at));
  return AuthContext{.session = std::move(created->session), .user = user, .merchant = merchant,
                     .token = std::move(created->token)};
}

// For JSON answers that must carry the caller's own headers, such as the session cookie.
void respond_json_with(common::http::Exchange& exchange, unsigned status, common::http::Headers headers,
                       const JsonObject& answer) {
  headers.set("Content-Type", "application/json");
  (void)exchange.respond({.status = status, .headers = std::move(headers), .body = public_json_body(answer)});
}

// The workspace answer of a session whose user is gone: what its stored key unlocks.
void respond_stored_workspace(const Service& service, common::http::Exchange& exchange,
                              std::string_view session_token) {
  auto holder = dashboard_workspace_merchant(service, session_token);
  if (!holder) {
    write_err(exchange, 500, holder.error().message());
    return;
  }
  JsonObject answer;
  // Loaded means only that a key is stored for the token. A key that no longer authenticates still
  // reports true, but without the merchant fields set below.
  answer.set("loaded", !holder->key.empty()).set("masked_prefix", masked_workspace_key(holder->key.view()));
  if (holder->merchant) {
    answer.set("merchant_id", holder->merchant->id).set("merchant_name", holder->merchant->name);
  }
  write_json(exchange, 200, answer);
}

// Answers from the session's merchant and its API keys in the store, not from the key held for the
// session token. A merchant without keys still reports loaded, with an empty masked prefix.
void respond_session_workspace(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  auto keys = list_api_keys(service.store(), auth.merchant.id);
  if (!keys) {
    write_err(exchange, 500, keys.error().message());
    return;
  }
  write_json(exchange, 200,
             JsonObject()
                 .set("loaded", true)
                 .set("merchant_id", auth.merchant.id)
                 .set("merchant_name", auth.merchant.name)
                 .set("masked_prefix", keys->empty() ? std::string() : masked_workspace_key(keys->front().prefix))
                 .set("workspace_filename", suggested_workspace_export_filename(&auth.merchant, "", service.now())));
}

// Stores a key for the session only after it has authenticated, so a rejected request leaves the
// previously stored key in place.
void add_workspace_key(Service& service, common::http::Exchange& exchange, std::string_view session_token) {
  auto body = read_dashboard_body(exchange);
  if (!body) return;
  auto fields = read_string_object(*body);
  if (!fields) {
    write_err(exchange, 400, "bad json");
    return;
  }
  // The view points into the parsed fields, which stay alive until the function ends. A value of
  // only spaces counts as missing.
  const std::string_view key = common::trim_space((*fields)["api_key"]);
  if (key.empty()) {
    write_err(exchange, 400, "api_key required");
    return;
  }
  auto holder = authenticate_api_key(service.store(), key);
  // Two layers are checked: a failed lookup is a server error (500), while a lookup that works but
  // finds no holder is a bad key (401).
  if (!holder) {
    write_err(exchange, 500, holder.error().message());
    return;
  }
  if (!*holder) {
    write_err(exchange, 401, "invalid workspace api key");
    return;
  }
  service.set_workspace_key(session_token, key);
  write_json(exchange, 200,
             JsonObject().set("ok", true).set("merchant_id", (*holder)->merchant.id).set("masked_prefix",
                                                                                          masked_workspace_key(key)));
}

}  // namespace

// Either header naming JSON is enough to make the client a non-browser one. An ordinary form post
// is answered with pages and redirects, while a script posting a JSON body gets JSON whatever its
// Accept header says.
bool browser_client(const common::http::Request& request) {
  return !header_has_json(request, "Accept") && !header_has_json(request, "Content-Type");
}

// An empty result means the error answer has been sent: 413 when the body exceeds the limit, 400
// for any other read failure.
std::optional<std::string> read_dashboard_body(common::http::Exchange& exchange) {
  auto body = exchange.read_body(kMaxRequestBody);
  if (body) return std::move(*body);
  if (body.error().is(common::http::kBodyTooLargeError)) {
    write_err(exchange, 413, kBodyTooLargeAnswer);
  } else {
    write_err(exchange, 400, body.error().message());
  }
  return std::nullopt;
}

// Has three outcomes: no stored key gives an empty holder, a key that no longer authenticates
// gives a holder with the key but no merchant, and a failed lookup gives an error. Callers must
// therefore check the merchant separately from the key.
common::Result<WorkspaceKeyHolder> dashboard_workspace_merchant(const Service& service,
                                                              std::string_view session_token) {
  WorkspaceKeyHolder holder{.key = service.workspace_key(session_token)};
  if (holder.key.empty()) return holder;
  auto found = authenticate_api_key(service.store(), holder.key.view());
  if (!found) return common::fail(found.error());
  if (*found) holder.merchant = std::move((*found)->merchant);
  return holder;
}

// Trims, then shows at most 12 bytes: "abcdefghijklmnop" becomes "abcdefghijkl" plus an ellipsis,
// while a value of 12 bytes or fewer comes back whole with no ellipsis. The cut counts bytes, not
// characters.
std::string masked_workspace_key(std::string_view key) {
  constexpr std::size_t kShownBytes = 12;
  key = common::trim_space(key);
  if (key.size() <= kShownBytes) return std::string(key);
  return std::string(key.substr(0, kShownBytes)) + "\u2026";
}

void handle_dashboard(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "GET") {
    write_err(exchange, 405, "method not allowed");
    return;
  }
  // Both cases answer 200 at the same address, so signing in or out only changes which page is
  // shown there.
  if (current_auth(service, exchange.request())) {
    respond_page(service, exchange, 200, std::string(render_dashboard_app()));
  } else {
    respond_login_page(service, exchange, 200, "");
  }
}

// Runs its checks in order: body, existing users, filled fields, merchant of the email, then the
// credentials. Each refusal from the user count onwards is a 401 login page, even for JSON
// clients; the split between browser and JSON comes only after success.
void handle_dashboard_login(Service& service, common::http::Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  common::http::Headers headers;
  // These headers serve the JSON and redirect answers; the login page answers build their own set.
  set_dashboard_security_headers(headers, service.config(), request_secure(request));
  if (request.method == "GET") {
    respond_login_page(service, exchange, 200, "");
    return;
  }
  if (request.method != "POST") {
    respond_json_with(exchange, 405, std::move(headers), JsonObject().set("error", "method not allowed"));
    return;
  }
  auto body = read_dashboard_body(exchange);
  if (!body) return;
  const LoginRequest login = read_login_request(request, *body);

  // Before there is any account no credentials can match, so the visitor is told how the first one
  // is made. The text depends on whether public registration is on; a count that fails ends here
  // too.
  auto users = user_count(service.store());
  if (!users || *users == 0) {
    respond_login_page(service, exchange, 401,
                       service.config().public_registration
                           ? "Create your first owner account before signing in."
                           : "Public sign-up is disabled. Use the internal bootstrap flow.");
    return;
  }
  if (login.email.empty() || login.password.empty()) {
    respond_login_page(service, exchange, 401, "Email and password required");
    return;
  }
  // An email without a merchant and a failed lookup get the same message, so the answer does not
  // tell them apart.
  auto merchant = merchant_by_login_email(service, login.email);
  if (!merchant || !*merchant) {
    respond_login_page(service, exchange, 401, "Invalid credentials");
    return;
  }
  auto user = authenticate_user_login(service, **merchant, login.email, login.password.view(), login.otp);
  if (!user) {
    respond_login_page(service, exchange, 401, user.error().message());
    return;
  }
  // Adds the cookie to the headers, so it has to come before they are moved into either answer
  // below.
  const auto auth = sign_in(service, exchange, *user, **merchant, headers);
  if (!auth) return;
  // Recorded once the session exists, because the entry is made with its auth context.
  audit_from_request(service, request, &*auth,
                     {.category = "auth", .action = "login", .target_type = "user", .target_id = user->id});
  if (browser_client(request)) {
    redirect(exchange, std::move(headers), kDashboardPath);
  } else {
    respond_json_with(exchange, 200, std::move(headers),
                      JsonObject().set("ok", true).set("user", *user).set("merchant", **merchant));
  }
}

// A HEAD request is handled like a GET here, unlike in the login handler, which refuses it with
// 405.
void handle_dashboard_signup(Service& service, common::http::Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  if (request.method == "GET" || request.method == "HEAD") {
    respond_login_page(service, exchange, 200, "");
    return;
  }
  if (request.method != "POST") {
    write_err(exchange, 405, "method not allowed");
    return;
  }
  auto body = read_dashboard_body(exchange);
  if (!body) return;
  const auto signup = read_signup_request(request, *body);
  if (!signup) {
    write_err(exchange, 400, "bad json");
    return;
  }
  // A refused sign-up is always a 400 with the reason, shown on the login page for browsers and as
  // an error answer for other clients.
  auto created =
      signup_owner(service, signup->email, signup->password.view(), signup->display_name, signup->merchant_name);
  if (!created) {
    if (browser_client(request)) {
      respond_login_page(service, exchange, 400, created.error().message());
    } else {
      write_err(exchange, 400, created.error().message());
    }
    return;
  }
  // Refers into the sign-up result, which must stay alive and unmoved until the answer is written.
  const Merchant& merchant = created->registration.merchant;
  common::http::Headers headers;
  const auto auth = sign_in(service, exchange, created->owner, merchant, headers);
  if (!auth) return;
  // Needs the token from the sign-in above, as the key is stored under it. The new owner's
  // workspace is thus loaded without pasting the key.
  service.set_workspace_key(auth->token.view(), created->registration.api_key.plaintext.view());
  audit_from_request(service, request, &*auth,
                     {.category = "auth", .action = "signup", .target_type = "merchant", .target_id = merchant.id},
                     audit_details(std::map<std::string, std::string>{{"email", created->owner.email}}));
  if (browser_client(request)) {
    // The console, not "/": the root sends browsers to the consumer wallet page.
    redirect(exchange, std::move(headers), kDashboardPath);
    return;
  }
  JsonObject answer;
  answer.set("ok", true)
      .set("user", created->owner)
      .set("merchant", merchant)
      .set("workspace_ready", true)
      .set("wallet_created", false)
      .set("note", kSignupNote);
  // The verification token is returned only when the setting allows it and sign-up produced one.
  if (service.config().dev_return_email_tokens && created->verify_token) {
    answer.set("verify_token", created->verify_token->plaintext.view());
  }
  respond_json_with(exchange, 201, std::move(headers), answer);
}

// Works without a live session too: the revocation and audit entry are skipped, but the cookie is
// still cleared and the client gets the normal answer.
void handle_dashboard_logout(Service& service, common::http::Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  if (request.method != "GET" && request.method != "POST") {
    write_err(exchange, 405, "method not allowed");
    return;
  }
  if (const auto auth = current_auth(service, request)) {
    (void)revoke_session(service.store(), auth->session.id);
    audit_from_request(service, request, &*auth,
                       {.category = "auth", .action = "logout", .target_type = "session",
                        .target_id = auth->session.id});
  }
  // Uses the raw cookie rather than the auth context, so the workspace key is emptied even when
  // the session has already expired.
  if (auto cookie = first_cookie(request.headers, kSessionCookie)) {
    service.set_workspace_key(*cookie, "");
    // Wipes this copy of the token from memory; it must follow the call above, which still needs
    // the value.
    common::secure_zero(cookie->data(), cookie->size());
  }
  common::http::Headers headers;
  headers.add("Set-Cookie", session_cookie(request, "", {}));
  // Only Accept counts here, so a client that sends a JSON Content-Type without asking for JSON is
  // redirected.
  if (header_has_json(request, "Accept")) {
    respond_json_with(exchange, 200, std::move(headers), JsonObject().set("ok", true));
  } else {
    redirect(exchange, std::move(headers), kDashboardPath);
  }
}

// Every method needs a live session at the start, and the session token is what selects the stored
// workspace key.
void handle_dashboard_workspace(Service& service, common::http::Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  const auto auth = current_auth(service, request);
  if (!auth) {
    write_err(exchange, 401, "dashboard not authorized");
    return;
  }
  const common::SecretString& token = auth->token;
  // A session can be authorized without carrying a token; there is then nothing to look the key up
  // by.
  if (token.empty()) {
    write_err(exchange, 401, "dashboard session missing");
    return;
  }
  if (request.method == "GET") {
    // The session may have ended since it was checked; its stored key answers then.
    if (const auto still = current_auth(service, request)) {
      respond_session_workspace(service, exchange, *still);
    } else {
      respond_stored_workspace(service, exchange, token.view());
    }
  } else if (request.method == "POST") {
    add_workspace_key(service, exchange, token.view());
  } else if (request.method == "DELETE") {
    // Empties the stored key but leaves the session signed in. A later GET with that session still
    // reports loaded, because it answers from the merchant's keys.
    service.set_workspace_key(token.view(), "");
    write_json(exchange, 200, JsonObject().set("ok", true));
  } else {
    write_err(exchange, 405, "method not allowed");
  }
}

}  // namespace tarvel::merchant
