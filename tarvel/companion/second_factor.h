#pragma once
// The vault's second factor: TOTP codes (RFC 6238: HMAC-SHA-1, 6 digits, 30-second steps, the step
// before and after accepted) from a 20-byte secret kept sealed in the vault file. Enrolment draws a
// new secret and answers its otpauth URI with a QR code; verification of one code enables it. Once
// enabled, login, import, wallet creation and a new enrolment need a current code.
//
// Thread-safe: the routes share only the server record and the vault files.

#include <cstdint>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/companion/server.h"
#include "tarvel/companion/vault_file.h"

namespace tarvel::companion {

inline constexpr common::Sentinel kInvalidTotpCodeError{"invalid TOTP code"};

// Whether `code` (trimmed) is the code of the base32 `secret` (trimmed, any case, unpadded) at the
// step of `unix_seconds` or the one before or after. A secret that does not decode, or decodes to
// nothing, matches no code.
[[nodiscard]] bool vault_code_matches(std::string_view secret, std::string_view code, std::int64_t unix_seconds);

// The check of a route that proves a vault: passes when the vault's second factor is not enabled, or
// when `code` matches its secret now (opened with `key`). Error: kInvalidTotpCodeError.
[[nodiscard]] common::Status check_second_factor(const VaultFile& vault, const common::SecretBytes& key,
                                                 std::string_view code, const common::Clock& clock);

// "/v1/vault/2fa/enroll" (POST) and "/v1/vault/2fa/verify" (POST {"code"}).
common::http::Response vault_2fa_enroll_route(ClientScannerServer& server, common::http::Exchange& exchange);
common::http::Response vault_2fa_verify_route(ClientScannerServer& server, common::http::Exchange& exchange);

}  // namespace tarvel::companion
