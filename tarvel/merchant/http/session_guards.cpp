/*
 * The guards build on one another: permission and recent-login checks first obtain the session
 * through require_auth_user, then add their own test. Whichever test fails writes the one answer,
 * and an empty or false result tells the caller to stop without answering again.
 */
#include "tarvel/merchant/http/session_guards.h"

#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {
namespace {

// The answer of the step-up refusal.
struct StepUpRequired {};

void write_json(common::JsonWriter& w, const StepUpRequired&) {
  w.begin_object().field("error", "step_up_required").field("reauth_required", true).end_object();
}

struct SettingsLocked {
  common::Time until;
};

void write_json(common::JsonWriter& w, const SettingsLocked& locked) {
  w.begin_object().field("error", "settings_locked").field("locked_until", locked.until).end_object();
}

}  // namespace

std::optional<AuthContext> require_auth_user(const Service& service, common::http::Exchange& exchange) {
  auto auth = session_from_request(service, exchange.request());
  // Two layers: the outer result fails on an error, while the inner optional is empty when there
  // is no session.
  if (!auth) {
    write_err(exchange, 500, auth.error().message());
    return std::nullopt;
  }
  // No return is needed here, as the empty optional moved out below is itself the refusal.
  if (!*auth) write_err(exchange, 401, "login required");
  return std::move(*auth);
}

std::optional<AuthContext> require_permission(const Service& service, common::http::Exchange& exchange,
                                              std::string_view permission) {
  auto auth = require_auth_user(service, exchange);
  // Without a session the 401 has been sent, so the test is skipped and the empty value returned.
  if (auth && !has_permission(&auth->user, permission)) {
    write_err(exchange, 403, "insufficient permission");
    return std::nullopt;
  }
  return auth;
}

std::optional<AuthContext> require_recent_auth(const Service& service, common::http::Exchange& exchange,
                                               common::Duration window) {
  auto auth = require_auth_user(service, exchange);
  // The order matters: require_step_up needs a session to look at, and the short circuit keeps a
  // missing one from being answered twice.
  if (!auth || !require_step_up(service, exchange, *auth, window)) return std::nullopt;
  return auth;
}

bool require_step_up(const Service& service, common::http::Exchange& exchange, const AuthContext& auth,
                     common::Duration window) {
  if (stepped_up(service, auth, window)) return true;
  write_json(exchange, 401, StepUpRequired{});
  return false;
}

bool ensure_settings_unlocked(const Service& service, common::http::Exchange& exchange, std::string_view merchant_id) {
  auto policy = get_or_create_policy(service, merchant_id);
  if (!policy) {
    write_err(exchange, 500, policy.error().message());
    return false;
  }
  const common::Time until = policy->settings_locked_until;
  // A zero time means no lock. The end is exclusive: a lock until 12:00:00 still refuses at
  // 11:59:59 and lets the request through at 12:00:00.
  if (until.is_zero() || !(service.now() < until)) return true;
  write_json(exchange, 403, SettingsLocked{until});
  return false;
}

}  // namespace tarvel::merchant
