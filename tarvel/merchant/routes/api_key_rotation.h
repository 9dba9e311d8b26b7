#pragma once
// Rotation of an API key from the dashboard: POST /api/v1/security/api-keys/<id>/rotate makes a new
// key with the old key's scopes and addresses, and the old key keeps working for a grace time (24
// hours unless the request asks for less) before it is revoked. A leaked key is ended at once with
// {"grace_seconds": 0}. The new key works at once, so a rotation needs a step-up of the session
// within kDefaultStepUpWindow (and within the merchant's high-risk window to end the old key now),
// and the caller must hold every scope of the key as a permission (permissions.h).
//
// Every path below kAPIKeyDetailPath is served here, and only that operation: any other path or
// method answers 404 {"error":"not found"}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kAPIKeyDetailPath = "/api/v1/security/api-keys/";
inline constexpr common::Duration kRotationGrace = std::chrono::hours(24);
inline constexpr std::int64_t kMaxGraceSeconds = 86'400;
// The longest rotation body read; a longer one is refused.
inline constexpr std::size_t kMaxRotationBody = 4096;

// The id (trimmed) of the key a request rotates: for POST on a path that, after kAPIKeyDetailPath
// and with the slashes at both ends of the rest trimmed, is exactly "<id>/rotate". Nothing for any
// other method or path.
std::optional<std::string> rotation_target(std::string_view method, std::string_view path);

// The grace the body asks for: none (the default) for an empty body or an object without
// "grace_seconds". Errors: "bad json" for a body that is not a JSON object or whose
// "grace_seconds" is not an integer; "grace_seconds must be between 0 and 86400".
[[nodiscard]] common::Result<std::optional<std::int64_t>> rotation_grace_seconds(std::string_view body);

// Serves a request below kAPIKeyDetailPath, in this order:
//   - the caller holds "apikey.manage" (the guard answers 401 or 403) and the merchant's settings
//     are not locked (403 "settings_locked");
//   - not a rotation (rotation_target): 404 {"error":"not found"};
//   - a body that rotation_grace_seconds refuses: 400 with its error; no step-up within the
//     window (above): 401 "step_up_required";
//   - the id is none of the merchant's active keys: 404 {"error":"api key not found"};
//   - the old key's scopes ("wallet.read" when it has no policy) are not all held by the caller:
//     403 {"error":"insufficient permission"};
//   - the new key ("rotated", api_key_handlers.h mint_api_key), its policy (the old key's scopes
//     and addresses) and the rotation with its grace time are stored in one change, else 500 with
//     the store's error and none of them stored; with a zero grace the old key is revoked now (500
//     with the store's error when it cannot be);
//   - the audit log gets "apikey" "rotate" for the old key with the new key's id;
//   - 201 {"api_key", "id", "old_api_key_grace_until" (RFC 3339, UTC), "prefix"}.
void handle_api_key_detail(const Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
