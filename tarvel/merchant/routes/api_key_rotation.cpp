/*
 * Replaces one API key by a new one with the same scopes and addresses and sets the time at which
 * the old one ends. rotation_target and rotation_grace_seconds turn the path and body into an id
 * and an optional grace. handle_api_key_detail then checks step-up, ownership and scopes before it
 * writes. Minting and the rotation record share one transaction; the immediate revocation for a
 * zero grace, the audit entry and the answer follow only once it has succeeded.
 */
#include "tarvel/merchant/routes/api_key_rotation.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/json_reader.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/permissions.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/api_key_policy.h"
#include "tarvel/merchant/http/gates.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/routes/api_key_handlers.h"
#include "tarvel/merchant/store/api_key_rotations.h"
#include "tarvel/merchant/store/api_keys.h"

namespace tarvel::merchant {
namespace {

// Holds views into the new key's record, so it must be written out while that record is alive.
struct RotationAnswer {
  std::string_view api_key;
  std::string_view id;
  common::Time grace_until;
  std::string_view prefix;
};

void write_json(common::JsonWriter& w, const RotationAnswer& a) {
  w.begin_object()
      .field("api_key", a.api_key)
      .field("id", a.id)
      .field("old_api_key_grace_until", a.grace_until)
      .field("prefix", a.prefix)
      .end_object();
}

struct RotationAudit {
  std::string_view new_key_id;
  std::optional<std::int64_t> grace_seconds;
};

void write_json(common::JsonWriter& w, const RotationAudit& a) {
  w.begin_object();
  // Written only when the request named a grace, so the log tells an explicit 86400 from the
  // default of the same length.
  if (a.grace_seconds) w.field("grace_seconds", *a.grace_seconds);
  w.field("new_api_key_id", a.new_key_id).end_object();
}

}  // namespace

std::optional<std::string> rotation_target(std::string_view method, std::string_view path) {
  if (method != "POST" || !path.starts_with(kAPIKeyDetailPath)) return std::nullopt;
  std::string_view rest = path.substr(kAPIKeyDetailPath.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // Splits at the first slash and needs the remainder to be exactly "rotate". "/key_1/rotate//" is
  // trimmed to "key_1/rotate" and gives "key_1"; "key_1//rotate" leaves "/rotate" and gives
  // nothing.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash + 1) != "rotate") return std::nullopt;
  return std::string(common::trim_space(rest.substr(0, slash)));
}

common::Result<std::optional<std::int64_t>> rotation_grace_seconds(std::string_view body) {
  if (common::trim_space(body).empty()) return std::nullopt;
  auto document = common::json::parse(body);
  if (!document || !document->is_object()) return common::fail("bad json");
  // A marker for a field that was not set. It lies outside the accepted range of 0 to 86400, and
  // it must be tested before the range check, which would otherwise refuse it as negative.
  constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();
  std::int64_t seconds = kAbsent;
  if (!common::json::Fields().int64("grace_seconds", seconds).decode(*document)) return common::fail("bad json");
  if (seconds == kAbsent) return std::nullopt;
  if (seconds < 0 || seconds > kMaxGraceSeconds) return common::fail("grace_seconds must be between 0 and 86400");
  return seconds;
}

void handle_api_key_detail(const Service& service, common::http::Exchange& exchange) {
  const auto auth = require_permission(service, exchange, "apikey.manage");
  if (!auth || !ensure_settings_unlocked(service, exchange, auth->merchant.id)) return;
  const common::http::Request& request = exchange.request();
  const std::optional<std::string> old_id = rotation_target(request.method, decoded_path(request));
  if (!old_id) {
    write_err(exchange, 404, "not found");
    return;
  }
  // Starts as a failure so that a body that cannot be read, such as one over kMaxRotationBody,
  // gets the same 400 "bad json" as a malformed one.
  common::Result<std::optional<std::int64_t>> grace_seconds = common::fail("bad json");
  if (auto body = exchange.read_body(kMaxRotationBody)) grace_seconds = rotation_grace_seconds(*body);
  if (!grace_seconds) {
    write_err(exchange, 400, grace_seconds.error().message());
    return;
  }
  // A rotation hands out a working key at once, so it needs a recent step-up; ending the old key
  // now needs one within the merchant's high-risk window as well.
  const bool revoke_now = *grace_seconds == 0;
  // Taking the smaller window means the merchant's setting can tighten the default but not loosen
  // it. An omitted grace is an empty optional, which does not equal 0, so it does not count as
  // revoking now.
  const common::Duration window =
      revoke_now ? std::min(kDefaultStepUpWindow, high_risk_window(service, auth->merchant.id)) : kDefaultStepUpWindow;
  if (!require_step_up(service, exchange, *auth, window)) return;

  auto keys = list_api_keys(service.store(), auth->merchant.id);
  if (!keys) {
    write_err(exchange, 500, keys.error().message());
    return;
  }
  // The id comes from the URL, so it is looked up among this merchant's own active keys before its
  // policy is read. Another merchant's key and a revoked one get the same 404.
  if (std::ranges::none_of(*keys, [&](const APIKey& key) { return key.id == *old_id; })) {
    write_err(exchange, 404, "api key not found");
    return;
  }
  auto old_policy = get_api_key_policy(service.store(), *old_id);
  if (!old_policy) {
    write_err(exchange, 500, old_policy.error().message());
    return;
  }
  const std::string scopes = *old_policy ? (*old_policy)->scopes_csv : std::string(kFallbackKeyScopes);
  if (!holds_all_scopes(auth->user, scopes)) {
    write_err(exchange, 403, "insufficient permission");
    return;
  }
  // One reading of the clock serves both the new key's creation time and the old key's end. With a
  // grace of 3600 they lie exactly an hour apart; with 0 they are equal.
  const common::Time now = service.now().utc();
  const common::Time grace_until =
      now + (*grace_seconds ? common::Duration(std::chrono::seconds(**grace_seconds)) : kRotationGrace);
  // The new key and the record that ends the old one go together: a new key whose old one never
  // expires is not the rotation the caller was promised.
  std::optional<APIKey> rotated;
  // mint_api_key opens its own atomic change on tx, so it runs nested in this one. rotated is
  // filled inside the lambda and may be used only after stored has been checked, since it can be
  // set even when the rotation record then fails.
  const common::Status stored = Db(service.store()).atomically([&](Db tx) -> common::Status {
    auto minted = mint_api_key(tx, auth->merchant.id, "rotated", scopes,
                               *old_policy ? std::string_view((*old_policy)->allowed_ips_csv) : std::string_view(), now);
    if (!minted) return std::unexpected(minted.error());
    rotated = std::move(*minted);
    return record_api_key_rotation(tx, *old_id, rotated->id, grace_until);
  });
  if (!stored) {
    write_err(exchange, 500, stored.error().message());
    return;
  }
  if (revoke_now) {
    if (auto retired = retire_rotated_api_key(service.store(), *old_id); !retired) {
      write_err(exchange, 500, retired.error().message());
      return;
    }
  }
  audit_from_request(service, request, &*auth,
                     {.category = "apikey", .action = "rotate", .target_type = "apikey", .target_id = *old_id},
                     audit_details(RotationAudit{.new_key_id = rotated->id, .grace_seconds = *grace_seconds}));
  write_secret_json(exchange, 201,
                    RotationAnswer{.api_key = rotated->plaintext.view(), .id = rotated->id, .grace_until = grace_until,
                                   .prefix = rotated->prefix});
}

}  // namespace tarvel::merchant
