#pragma once
// The dashboard's security settings: the allow-list of transfer recipients, the merchant's security
// and branding policy with its settings lock, and read-only views of the audit log and the
// security events. (API keys: api_key_handlers.h and api_key_rotation.h.)
//
// Changes pass the settings lock (session_guards.h ensure_settings_unlocked) after the caller's guard.
// A policy's lock, activation delay and re-verification window must end within the calendar that
// times are written in (before the year 10000) and within what a duration holds: a longer one is
// refused with 400 "value out of range" and nothing is stored. A lock is never shortened.
//
// Threading: any number of request tasks.

#include <cstdint>
#include <string_view>

#include "common/http_server.h"
#include "common/timestamp.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kBeneficiaryDetailPath = "/api/v1/security/beneficiaries/";
// The most rows the audit and security event views show.
inline constexpr int kSecurityListLimit = 200;

// Whether `count` spans of `unit_seconds` each, from `now`, end within a duration's range and
// before the year 10000. REQUIRES: unit_seconds > 0.
bool span_in_range(common::Time now, std::int64_t count, std::int64_t unit_seconds);

// /api/v1/security/beneficiaries: GET (any signed-in user) activates the entries whose time has
// come and lists them, newest first; POST {"address", "label", "note"}, for holders of
// "beneficiary.write", adds one under the policy's activation delay: 201 the record.
void handle_beneficiaries(Service& service, common::http::Exchange& exchange);

// POST /api/v1/security/beneficiaries/<id>/activate or /revoke, for holders of
// "beneficiary.write": the merchant's entry becomes "active" or "revoked" at once (another
// merchant's id changes nothing); 200 {"ok"}. No id: 400 "beneficiary id required"; any other
// shape or method: 404 "not found".
void handle_beneficiary_detail(Service& service, common::http::Exchange& exchange);

// /api/v1/security/policy, for holders of "security.write": GET answers the policy; POST, with a
// recent step-up, changes it and answers the stored policy. The six texts are always taken
// (trimmed; a missing one clears), the delay and window only when above 0, and
// "settings_lock_minutes" above 0 locks the settings until that many minutes from now.
void handle_policy(Service& service, common::http::Exchange& exchange);

// /api/v1/security/audit and /api/v1/security/events, any method, for holders of "audit.read":
// the newest kSecurityListLimit rows of the merchant.
void handle_audit_logs(Service& service, common::http::Exchange& exchange);
void handle_security_events(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
