/*
 * Answers the account endpoints, each request getting one answer from whichever check fails first
 * or from the success path at the end. Session handlers go through the guard, then the method, the
 * body, the caller's stored secrets and the code check; the two that re-verify end in the same
 * step_up. The small structs are short-lived views of an answer, and their write_json overloads
 * fix its keys, in alphabetical order. Nothing is kept between requests here: lasting state is in
 * the service's store, and the time comes from the service's clock.
 */
#include "tarvel/merchant/routes/account_handlers.h"

#include <map>
#include <optional>

#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/http/account_requests.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kUserLookupFailed = "user lookup failed";

struct BootstrapStatus {
  std::int64_t user_count = 0;
};

// Both keys come from the one count, so they cannot disagree: 0 gives true and 0, 3 gives false
// and 3.
void write_json(common::JsonWriter& w, const BootstrapStatus& status) {
  w.begin_object().field("needs_bootstrap", status.user_count == 0).field("user_count", status.user_count).end_object();
}

struct BootstrapAnswer {
  const BootstrappedOwner& made;
};

void write_json(common::JsonWriter& w, const BootstrapAnswer& a) {
  w.begin_object().field("merchant_id", a.made.merchant.id).field("ok", true).field("user", a.made.owner).end_object();
}

// Holds references, one of them to an optional that handle_auth_me builds inside the call's
// argument. That temporary lives until the end of the full expression, so a MeAnswer must not be
// stored for later.
struct MeAnswer {
  const AuthContext& auth;
  const std::optional<MerchantPolicy>& policy;
};

void write_json(common::JsonWriter& w, const MeAnswer& a) {
  w.begin_object()
      .field("merchant", a.auth.merchant)
      .field("policy", a.policy)
      .field("session", a.auth.session)
      .field("user", a.auth.user)
      .end_object();
}

struct SteppedUp {
  common::Time at;
  bool two_factor = false;  // a TOTP-only step-up before an encrypted backup
};

// The flag is tested twice to keep the keys in order: a password re-verify writes ok and
// step_up_at, and the TOTP step-up adds marker before them and two_fa_stepup after.
void write_json(common::JsonWriter& w, const SteppedUp& a) {
  w.begin_object();
  if (a.two_factor) w.field("marker", kEncryptedBackupMarker);
  w.field("ok", true).field("step_up_at", a.at);
  if (a.two_factor) w.field("two_fa_stepup", true);
  w.end_object();
}

// Carries no data; the type just selects the overload that writes the fixed refusal.
struct TwoFactorRequired {};

void write_json(common::JsonWriter& w, const TwoFactorRequired&) {
  w.begin_object()
      .field("error", "2FA must be enabled before exporting an encrypted 24-word backup")
      .field("marker", kEncryptedBackupMarker)
      .field("two_fa_required", true)
      .end_object();
}

// Not an answer but the details text of the 2fa_stepup audit entry, which handle_auth_2fa_stepup
// passes through audit_details.
struct BackupPurpose {};

void write_json(common::JsonWriter& w, const BackupPurpose&) {
  w.begin_object().field("marker", kEncryptedBackupMarker).field("purpose", "encrypted_recovery_backup").end_object();
}

// The caller's user with its secrets; nothing, after 500 "user lookup failed", when it cannot be
// read or has no password.
std::optional<StoredUser> stored_caller(const Service& service, common::http::Exchange& exchange,
                                        const AuthContext& auth) {
  // The user in AuthContext has no hash or TOTP secret, so the row is read again. The three tests
  // must stay in this order, because each makes the next dereference valid: the read worked, a row
  // was found, its hash is not empty.
  auto stored = get_user(service.store(), auth.user.id);
  if (!stored || !*stored || (*stored)->password_hash.empty()) {
    write_err(exchange, 500, kUserLookupFailed);
    return std::nullopt;
  }
  return std::move(**stored);
}

// Marks the session re-verified now (a failure to store it is not reported), audits it, and
// answers.
void step_up(const Service& service, common::http::Exchange& exchange, const AuthContext& auth, std::string_view action,
             std::string details_json, bool two_factor) {
  // The clock is read once, so the stored step-up, the time one session lifetime ahead and the
  // step_up_at in the answer all start from the same instant.
  const common::Time now = service.now();
  (void)touch_session(service.store(), auth.session.id, now + session_ttl(service.config()), now);
  audit_from_request(service, exchange.request(), &auth,
                     {.category = "auth", .action = action, .target_type = "session", .target_id = auth.session.id},
                     std::move(details_json));
  // The qualifier is needed: inside the unnamed namespace the two-argument write_json overloads
  // above hide the one that takes an exchange.
  merchant::write_json(exchange, 200, SteppedUp{.at = now.utc(), .two_factor = two_factor});
}

}  // namespace

// Has no session guard, since it must answer while no user exists who could sign in.
void handle_auth_bootstrap_status(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "GET") return write_method_not_allowed(exchange);
  auto count = user_count(service.store());
  if (!count) return write_err(exchange, 500, count.error().message());
  write_json(exchange, 200, BootstrapStatus{.user_count = *count});
}

void handle_bootstrap_owner(Service& service, common::http::Exchange& exchange) {
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  // On a bad body read_request has already written the answer, so the handler just returns;
  // writing here would answer twice.
  const auto request = read_request<BootstrapOwnerRequest>(exchange);
  if (!request) return;
  auto made = bootstrap_owner(service, request->dashboard_password.view(), request->workspace_api_key.view(),
                              request->email, request->password.view(), request->display_name);
  if (!made) return write_err(exchange, 400, made.error().message());
  // No one is signed in yet, so the context is null and the entry is filed under an empty merchant
  // id. The merchant is named by target_id instead.
  audit_from_request(
      service, exchange.request(), nullptr,
      {.category = "auth", .action = "bootstrap_owner", .target_type = "merchant", .target_id = made->merchant.id},
      audit_details(std::map<std::string_view, std::string_view>{{"email", made->owner.email}}));
  write_json(exchange, 201, BootstrapAnswer{*made});
}

void handle_auth_me(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_auth_user(service, exchange);
  if (!auth) return;
  auto policy = get_or_create_policy(service, auth->merchant.id);
  // A policy that cannot be had becomes an empty optional, written as null, so the caller still
  // learns who is signed in.
  write_json(exchange, 200,
             MeAnswer{.auth = *auth, .policy = policy ? std::optional(std::move(*policy)) : std::nullopt});
}

void handle_auth_reverify(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_auth_user(service, exchange);
  if (!auth) return;
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  const auto request = read_request<ReverifyRequest>(exchange);
  if (!request) return;
  const auto stored = stored_caller(service, exchange, *auth);
  if (!stored) return;
  // The password is checked before the code, so a wrong password gets the same answer whatever the
  // code is.
  if (!verify_password(request->password.view(), stored->password_hash, stored->password_salt)) {
    return write_err(exchange, 401, kInvalidCredentialsError.text());
  }
  // The flag is tested first, so a user without two factors may send any otp text or none.
  if (auth->user.twofa_enabled && !validate_totp(stored->twofa_secret.view(), request->otp.view(), service.now())) {
    return write_err(exchange, 401, kInvalid2FACodeError.text());
  }
  step_up(service, exchange, *auth, "reverify", "", false);
}

void handle_auth_2fa_stepup(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_auth_user(service, exchange);
  if (!auth) return;
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  if (!auth->user.twofa_enabled) return write_json(exchange, 403, TwoFactorRequired{});
  const auto request = read_request<StepUpRequest>(exchange);
  if (!request) return;
  const auto stored = stored_caller(service, exchange, *auth);
  if (!stored) return;
  // Two factors are on but no secret is stored: that is reported as a 500 and not as a wrong code,
  // and validate_totp is not run on an empty secret.
  if (stored->twofa_secret.empty()) return write_err(exchange, 500, kUserLookupFailed);
  if (!validate_totp(stored->twofa_secret.view(), request->otp.view(), service.now())) {
    return write_err(exchange, 401, kInvalid2FACodeError.text());
  }
  step_up(service, exchange, *auth, "2fa_stepup", audit_details(BackupPurpose{}), true);
}

}  // namespace tarvel::merchant
