/*
 * Answers the dashboard's requests to list and end sessions, to list and create users, and to lock
 * or unlock them. Each handler starts with a guard that yields the caller's auth context; an empty
 * result means the request ends there. Checks of method, input and rights come before the store is
 * changed, and the audit entry and the answer come last. A failing store change returns early with
 * an error, so it leaves no audit entry.
 */
#include "tarvel/merchant/routes/user_handlers.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/http_mux.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/accounts/token_mail.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/account_requests.h"
#include "tarvel/merchant/http/detail_paths.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kDefaultRole = "viewer";

// A view for writing the answer, not an owner: it refers to locals of create_staff_user and must
// be written before that function returns. A null verify_token leaves the field out, while a
// pointer to an empty optional still writes it.
struct CreatedUser {
  const User& user;
  const std::optional<EmailToken>* verify_token;  // null: not answered
};

void write_json(common::JsonWriter& w, const CreatedUser& a) {
  w.begin_object().field("user", a.user);
  if (a.verify_token != nullptr) w.field("verify_token", *a.verify_token);
  w.end_object();
}

void revoke_own_session(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  const std::string path = common::http::decoded_path(exchange.request());
  // kSessionsPath ends in a slash, so the bare ".../sessions" does not match it and gives an empty
  // list. That case and ".../sessions/" both end in the same 400.
  const std::vector<std::string> segments =
      path.starts_with(kSessionsPath) ? split_tail(path, kSessionsPath) : std::vector<std::string>();
  if (segments.empty() || segments.front().empty()) return write_err(exchange, 400, "session id required");
  const std::string& id = segments.front();
  // revoke_session takes only an id and no owner, so the id is first looked for among the caller's
  // own sessions. Without this step a caller could end anyone's session.
  auto own = list_sessions(service.store(), auth.user.id);
  if (!own) return write_err(exchange, 500, own.error().message());
  if (std::ranges::any_of(*own, [&id](const UserSession& session) { return session.id == id; })) {
    if (auto revoked = revoke_session(service.store(), id); !revoked) {
      return write_err(exchange, 500, revoked.error().message());
    }
  }
  // Reached also when the id matched none of the caller's sessions. The entry therefore records
  // the request, and the answer does not tell whether a foreign id exists.
  audit_from_request(service, exchange.request(), &auth,
                     {.category = "security", .action = "revoke_session", .target_type = "session", .target_id = id});
  write_ok(exchange);
}

void create_staff_user(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  if (!require_step_up(service, exchange, auth, kDefaultStepUpWindow)) return;
  const auto request = read_request<CreateUserRequest>(exchange);
  if (!request) return;
  // The test is on the normalized form, so an address that normalizes to nothing is refused here;
  // the address itself is handed on as it was sent.
  if (normalize_email(request->email).empty()) return write_err(exchange, 400, kEmailRequiredError.text());
  // A role of "  " becomes "viewer" and " admin " becomes "admin". Both views can point into
  // request, which has to outlive them.
  const std::string_view trimmed_role = common::trim_space(request->role);
  const std::string_view role = trimmed_role.empty() ? kDefaultRole : trimmed_role;
  if (!is_role(role)) return write_err(exchange, 400, "unknown role");
  // Stays empty when no extra permissions are asked for, rather than holding "[]".
  std::string permissions_json;
  if (!request->permissions.empty()) {
    auto written = common::to_json(request->permissions);
    if (!written) return write_err(exchange, 400, kBadJsonError.text());
    permissions_json = std::move(*written);
  }
  // A temporary User with just the role and the extra permissions lets holds_all_of_user judge
  // someone who does not exist yet, by the same rule as for locking. It must run before creation:
  // an admin asking for a viewer with "transfer.*" gets 403 and no row is written.
  const User asked{.role = std::string(role), .permissions_json = permissions_json};
  if (!holds_all_of_user(auth.user, asked)) return write_err(exchange, 403, "insufficient permission");

  auto user = create_merchant_user(service, auth.merchant.id,
                                   NewUser{.email = request->email,
                                           .password = request->password.view(),
                                           .display_name = request->display_name,
                                           .role = role,
                                           .permissions_json = permissions_json});
  // Refusals such as a taken address or a too short password arrive as errors here, and their text
  // goes to the caller.
  if (!user) return write_err(exchange, 400, user.error().message());
  // The user is already stored at this point, so a failure to issue the token does not fail the
  // request; token just stays empty.
  std::optional<EmailToken> token;
  if (auto issued = issue_email_token(service, *user, kVerifyEmailToken)) token = std::move(*issued);
  audit_from_request(service, exchange.request(), &auth,
                     {.category = "user", .action = "create_user", .target_type = "user", .target_id = user->id},
                     audit_details(std::map<std::string_view, std::string_view>{{"email", user->email}}));
  // The token record can include its plaintext, hence the writer for secret answers. Unless
  // dev_return_email_tokens is set, the null pointer keeps the token out altogether.
  write_secret_json(
      exchange, 201,
      CreatedUser{.user = *user, .verify_token = service.config().dev_return_email_tokens ? &token : nullptr});
}

}  // namespace

void handle_security_sessions(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_auth_user(service, exchange);
  if (!auth) return;
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    auto sessions = list_sessions(service.store(), auth->user.id);
    if (!sessions) return write_err(exchange, 500, sessions.error().message());
    return write_json(exchange, 200, *sessions);
  }
  // Ending one of one's own sessions needs only a sign-in, whereas revoking all the others also
  // needs a recent step-up.
  if (method == "DELETE") return revoke_own_session(service, exchange, *auth);
  write_method_not_allowed(exchange);
}

void handle_security_revoke_other_sessions(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_recent_auth(service, exchange, kDefaultStepUpWindow);
  if (!auth) return;
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  // The third argument is the session to spare, which keeps the caller signed in.
  if (auto revoked = revoke_user_sessions(service.store(), auth->user.id, auth->session.id); !revoked) {
    return write_err(exchange, 500, revoked.error().message());
  }
  audit_from_request(
      service, exchange.request(), &*auth,
      {.category = "security", .action = "revoke_other_sessions", .target_type = "user", .target_id = auth->user.id});
  write_ok(exchange);
}

void handle_users(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "user.manage");
  if (!auth) return;
  const std::string& method = exchange.request().method;
  // The lock is checked before the method is known to be supported, so under locked settings a PUT
  // gets 403 and not 405. GET is exempt, so the list stays readable.
  if (method != "GET" && !ensure_settings_unlocked(service, exchange, auth->merchant.id)) return;
  if (method == "GET") {
    auto users = list_users(service.store(), auth->merchant.id);
    if (!users) return write_err(exchange, 500, users.error().message());
    return write_json(exchange, 200, *users);
  }
  if (method == "POST") return create_staff_user(service, exchange, *auth);
  write_method_not_allowed(exchange);
}

void handle_user_detail(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "user.manage");
  // No method is exempt from the settings lock here, since this path serves changes only.
  if (!auth || !ensure_settings_unlocked(service, exchange, auth->merchant.id)) return;
  const common::http::Request& request = exchange.request();
  // "lock" and "unlock" are the only actions accepted, which is why the code below may treat
  // whatever is not "lock" as "unlock".
  const DetailRequest detail =
      parse_detail_request(request.method, common::http::decoded_path(request), kUserDetailPath, {"lock", "unlock"});
  if (detail.shape == DetailRequest::Shape::missing_id) return write_err(exchange, 400, "user id required");
  if (detail.shape != DetailRequest::Shape::action) return write_err(exchange, 404, "not found");

  auto target = get_user(service.store(), detail.id);
  if (!target) return write_err(exchange, 500, target.error().message());
  // get_user searches by id alone, so the merchant has to be compared here. An unknown id and
  // another merchant's id both skip the change and get the same 200 as a success.
  if (*target && (*target)->user.merchant_id == auth->merchant.id) {
    // Comes after the merchant check, so a 403 never reveals that an id belongs to another
    // merchant's user.
    if (!holds_all_of_user(auth->user, (*target)->user)) return write_err(exchange, 403, "insufficient permission");
    const std::string_view state = detail.action == "lock" ? "locked" : "active";
    if (auto updated = update_user_state(service.store(), detail.id, state); !updated) {
      return write_err(exchange, 500, updated.error().message());
    }
  }
  audit_from_request(service, request, &*auth,
                     {.category = "user",
                      .action = detail.action == "lock" ? "lock_user" : "unlock_user",
                      .target_type = "user",
                      .target_id = detail.id});
  write_ok(exchange);
}

}  // namespace tarvel::merchant
