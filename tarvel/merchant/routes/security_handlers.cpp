/*
 * Serves the dashboard's security API: beneficiaries, the merchant's policy and two read-only
 * logs. Each handler first runs a guard that writes the refusal itself and returns nothing on
 * failure, so callers just return. Changes then go through the settings lock, the parsing of the
 * body, the store and an audit entry, in that order, and the answer comes last. Everything is read
 * and written under the merchant id of the signed-in user, never one taken from the request.
 */
#include "tarvel/merchant/routes/security_handlers.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "common/http_mux.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/http/account_requests.h"
#include "tarvel/merchant/http/detail_paths.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/payments/beneficiaries.h"
#include "tarvel/merchant/store/audit.h"
#include "tarvel/merchant/store/beneficiaries.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

constexpr std::int64_t kSecondsPerMinute = 60;

// The permission is checked here and not in handle_beneficiaries, because listing needs only a
// signed-in user while adding needs the write permission.
void add_beneficiary_entry(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  if (!has_permission(&auth.user, "beneficiary.write")) return write_err(exchange, 403, "insufficient permission");
  if (!ensure_settings_unlocked(service, exchange, auth.merchant.id)) return;
  const auto request = read_request<BeneficiaryRequest>(exchange);
  if (!request) return;
  // A failure is answered 400 with the message of add_beneficiary, so what that function returns
  // as an error is shown to the client.
  auto added = add_beneficiary(service, auth.merchant.id, auth.user.id,
                               {.address = request->address, .label = request->label, .note = request->note});
  if (!added) return write_err(exchange, 400, added.error().message());
  audit_from_request(
      service, exchange.request(), &auth,
      {.category = "security", .action = "add_beneficiary", .target_type = "beneficiary", .target_id = added->id},
      audit_details(std::map<std::string_view, std::string_view>{{"address", added->address}}));
  merchant::write_json(exchange, 201, *added);
}

// Whether every positive span the request sets ends in range from `now`.
bool policy_spans_in_range(const MerchantPolicyRequest& request, common::Time now) {
  // Zero and negative counts pass because apply_policy_request ignores them: they mean "leave as
  // it is", not a span.
  const auto fits = [now](std::int64_t count, std::int64_t unit) {
    return count <= 0 || span_in_range(now, count, unit);
  };
  return fits(request.beneficiary_activation_delay_sec, 1) && fits(request.high_risk_reauth_sec, 1) &&
         fits(request.settings_lock_minutes, kSecondsPerMinute);
}

// The text fields and the allowlist flag are always overwritten, so a request that leaves a text
// empty clears it. The spans change only when positive. Call it only after policy_spans_in_range,
// since the lock's end is computed here without a check.
void apply_policy_request(MerchantPolicy& policy, const MerchantPolicyRequest& request, common::Time now) {
  policy.require_beneficiary_allowlist = request.require_beneficiary_allowlist;
  if (request.beneficiary_activation_delay_sec > 0) {
    policy.beneficiary_activation_delay_sec = request.beneficiary_activation_delay_sec;
  }
  if (request.high_risk_reauth_sec > 0) policy.high_risk_reauth_sec = request.high_risk_reauth_sec;
  policy.allowed_origins = common::trim_space(request.allowed_origins);
  policy.allowed_hosts = common::trim_space(request.allowed_hosts);
  policy.brand_name = common::trim_space(request.brand_name);
  policy.brand_tagline = common::trim_space(request.brand_tagline);
  policy.support_email = common::trim_space(request.support_email);
  policy.logo_url = common::trim_space(request.logo_url);
  if (request.settings_lock_minutes > 0) {
    const common::Time until = now + std::chrono::minutes(request.settings_lock_minutes);
    // A lock can be extended but not shortened: with a lock until 12:00, a request at 11:00 for 30
    // minutes keeps 12:00, and one for 90 minutes moves it to 12:30.
    policy.settings_locked_until = std::max(policy.settings_locked_until, until);
  }
  policy.updated_at = now;
  // A zero creation time marks a policy not yet dated; later updates keep the first value.
  if (policy.created_at.is_zero()) policy.created_at = now;
}

// Expects the permission and the settings lock to have been checked by handle_policy, and adds the
// step-up check on top.
void update_policy(const Service& service, common::http::Exchange& exchange, const AuthContext& auth) {
  if (!require_step_up(service, exchange, auth, kDefaultStepUpWindow)) return;
  const auto request = read_request<MerchantPolicyRequest>(exchange);
  if (!request) return;
  // Taken once, so the range check and the stored times use the same moment.
  const common::Time now = service.now().utc();
  if (!policy_spans_in_range(*request, now)) return write_err(exchange, 400, "value out of range");
  // Comes after the checks, so a refused request does not get as far as loading or creating a
  // policy.
  auto policy = get_or_create_policy(service, auth.merchant.id);
  if (!policy) return write_err(exchange, 500, policy.error().message());
  apply_policy_request(*policy, *request, now);
  if (auto stored = upsert_merchant_policy(service.store(), *policy); !stored) {
    return write_err(exchange, 500, stored.error().message());
  }
  // Written only after the store accepted the policy, so a failed update leaves no entry saying it
  // happened.
  audit_from_request(
      service, exchange.request(), &auth,
      {.category = "security", .action = "update_policy", .target_type = "policy", .target_id = auth.merchant.id},
      audit_details(*request));
  merchant::write_json(exchange, 200, *policy);
}

}  // namespace

// Accepts zero and refuses negative counts. unit_seconds must be positive, since it is a divisor.
bool span_in_range(common::Time now, std::int64_t count, std::int64_t unit_seconds) {
  constexpr std::int64_t kLongestSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(common::Duration::max()).count();
  // Divides the longest span instead of multiplying the count, which could overflow before it was
  // compared. If the longest were 150 seconds and the unit 60, the quotient would be 2, so a count
  // of 3 is refused without computing 180.
  if (count < 0 || count > kLongestSeconds / unit_seconds) return false;
  // The end has to fall in year 9999 or earlier, which keeps the year at four digits.
  return (now + std::chrono::seconds(count * unit_seconds)).utc().civil().year < 10'000;
}

void handle_beneficiaries(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_auth_user(service, exchange);
  if (!auth) return;
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    auto listed = read_beneficiaries(service.store(), auth->merchant.id);
    if (!listed) return write_err(exchange, 500, listed.error().message());
    return write_json(exchange, 200, *listed);
  }
  if (method == "POST") return add_beneficiary_entry(service, exchange, *auth);
  write_method_not_allowed(exchange);
}

// Both actions share one path: the permission and the lock are checked before the path is parsed,
// so a caller without the permission learns nothing about which forms exist.
void handle_beneficiary_detail(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "beneficiary.write");
  if (!auth || !ensure_settings_unlocked(service, exchange, auth->merchant.id)) return;
  const common::http::Request& request = exchange.request();
  // Splits the path below kBeneficiaryDetailPath into an id and one of the two listed actions. An
  // absent id gives 400 and any other shape that is not an action gives 404.
  const DetailRequest detail = parse_detail_request(request.method, common::http::decoded_path(request),
                                                    kBeneficiaryDetailPath, {"activate", "revoke"});
  if (detail.shape == DetailRequest::Shape::missing_id) return write_err(exchange, 400, "beneficiary id required");
  if (detail.shape != DetailRequest::Shape::action) return write_err(exchange, 404, "not found");
  // The parser was given just two actions, so anything but "activate" is "revoke" from here on.
  const bool activate = detail.action == "activate";
  if (auto updated = update_beneficiary_state(service.store(), auth->merchant.id, detail.id,
                                              activate ? "active" : "revoked", common::Time());
      !updated) {
    return write_err(exchange, 500, updated.error().message());
  }
  audit_from_request(service, request, &*auth,
                     {.category = "security",
                      .action = activate ? "activate_beneficiary" : "revoke_beneficiary",
                      .target_type = "beneficiary",
                      .target_id = detail.id});
  write_ok(exchange);
}

// Reading and changing the policy need the same permission, but a locked policy can still be read.
void handle_policy(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "security.write");
  if (!auth) return;
  const std::string& method = exchange.request().method;
  // Runs before the method is examined, so under a lock a PUT gets the lock's answer and not the
  // 405.
  if (method != "GET" && !ensure_settings_unlocked(service, exchange, auth->merchant.id)) return;
  if (method == "GET") {
    auto policy = get_or_create_policy(service, auth->merchant.id);
    if (!policy) return write_err(exchange, 500, policy.error().message());
    return write_json(exchange, 200, *policy);
  }
  if (method == "POST") return update_policy(service, exchange, *auth);
  write_method_not_allowed(exchange);
}

// Returns at most kSecurityListLimit rows and takes no paging from the request.
void handle_audit_logs(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "audit.read");
  if (!auth) return;
  auto rows = list_audit_logs(service.store(), auth->merchant.id, kSecurityListLimit);
  if (!rows) return write_err(exchange, 500, rows.error().message());
  write_json(exchange, 200, *rows);
}

// Shares the permission and the row limit with the audit log but reads a separate list.
void handle_security_events(Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "audit.read");
  if (!auth) return;
  auto rows = list_security_events(service.store(), auth->merchant.id, kSecurityListLimit);
  if (!rows) return write_err(exchange, 500, rows.error().message());
  write_json(exchange, 200, *rows);
}

}  // namespace tarvel::merchant
