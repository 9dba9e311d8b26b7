#pragma once
// Key derivation from OpenSSL: HKDF-SHA256 (RFC 5869) and PBKDF2-HMAC-SHA256 (RFC 8018).
// Derived keys are written to caller-owned buffers, so callers choose where secrets live; on an
// error the output buffer is left zeroed.

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"

namespace primitives {

inline constexpr std::size_t kHkdfSha256PrkSize = 32;
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// HKDF-Extract: prk = HMAC-SHA256(salt, ikm). An empty salt stands for 32 zero bytes.
void hkdf_sha256_extract(common::ByteSpan salt, common::ByteSpan ikm, std::span<std::uint8_t, 32> prk);

// HKDF-Expand: fills `out` from a pseudorandom key and context `info`.
// Errors: prk shorter than 32 bytes; out longer than kHkdfSha256MaxOutput.
[[nodiscard]] common::Status hkdf_sha256_expand(common::ByteSpan prk, common::ByteSpan info,
                                                std::span<std::uint8_t> out);

// Extract then expand.
[[nodiscard]] common::Status hkdf_sha256(common::ByteSpan salt, common::ByteSpan ikm, common::ByteSpan info,
                                         std::span<std::uint8_t> out);

// PBKDF2 with HMAC-SHA256. Errors: zero iterations; empty output.
[[nodiscard]] common::Status pbkdf2_hmac_sha256(common::ByteSpan password, common::ByteSpan salt,
                                                std::uint32_t iterations, std::span<std::uint8_t> out);

}  // namespace primitives
