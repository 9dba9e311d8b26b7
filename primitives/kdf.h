#pragma once
// Key derivation from OpenSSL: HKDF-SHA256 (RFC 5869), PBKDF2-HMAC-SHA256 (RFC 8018) and scrypt
// (RFC 7914).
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

// The cost of scrypt: N (CPU and memory, a power of two), r (block size) and p (parallelism). It
// takes about 128 * r * N bytes of memory.
struct ScryptCost {
  std::uint64_t n = 0;
  std::uint32_t r = 0;
  std::uint32_t p = 0;
};

// Bounds on a cost read from a file, so that a crafted file cannot make a reader allocate
// without limit: N up to 2^20, r up to 32, p up to 16, and at most 1 GiB of memory.
inline constexpr std::uint64_t kScryptMaxN = std::uint64_t{1} << 20;
inline constexpr std::uint32_t kScryptMaxR = 32;
inline constexpr std::uint32_t kScryptMaxP = 16;
inline constexpr std::uint64_t kScryptMaxMemory = std::uint64_t{1} << 30;

// 128 * r * N.
std::uint64_t scrypt_memory_bytes(const ScryptCost& cost);

// Errors: "scrypt: N must be a power of two above 1", "scrypt: r and p must be positive",
// "scrypt: cost N=%d r=%d p=%d beyond the accepted bounds".
[[nodiscard]] common::Status check_scrypt_cost(const ScryptCost& cost);

// scrypt of `password` and `salt` into `out`. Errors: those of check_scrypt_cost, "scrypt: empty
// output", "scrypt: openssl derivation failed".
[[nodiscard]] common::Status scrypt(common::ByteSpan password, common::ByteSpan salt, const ScryptCost& cost,
                                    std::span<std::uint8_t> out);

}  // namespace primitives
