#pragma once
// One-time codes as authenticator apps compute them: HOTP (RFC 4226) over HMAC-SHA-1 and its
// time-stepped form TOTP (RFC 6238) with 30-second steps. Keys are raw bytes: reading the base32
// text a user sees and keeping the secret at rest belong to the callers (the merchant service's
// second factor and the companion vault's both check codes here).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace primitives {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr int kTotpDigits = 6;

// The code of `counter` under `key`: HMAC-SHA-1 of the counter as 8 big-endian bytes, dynamically
// truncated to 31 bits, modulo 10^digits, written with exactly `digits` decimal digits (leading
// zeros kept). REQUIRES: 1 <= digits <= 9.
std::string hotp(common::ByteSpan key, std::uint64_t counter, int digits = kTotpDigits);

// The step holding the Unix time `unix_seconds`: its whole 30-second periods since 1970 (0 for
// times before).
std::uint64_t totp_step(std::int64_t unix_seconds);

// Whether `code` is the code of the step before, at or after the one holding `unix_seconds`, so a
// clock one step off on either side still works. The code is compared as text in constant time,
// with every step computed and compared whatever the earlier ones gave. An empty key or code
// never matches.
[[nodiscard]] bool totp_matches(common::ByteSpan key, std::string_view code, std::int64_t unix_seconds,
                                int digits = kTotpDigits);

}  // namespace primitives
