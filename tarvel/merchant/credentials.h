#pragma once
// The credential primitives of the merchant service's accounts: canonical e-mail addresses, the
// one-way hash of bearer secrets, salted password hashes, TOTP secrets and codes, and recovery
// codes. Plain functions without state; any number of request tasks may call them at once. The
// sealing of TOTP secrets at rest is sealing.h's.
//
// Bearer secrets (session and e-mail tokens, recovery codes) are stored only as hash_secret of the
// presented text, so a copy of the database hands out no working token.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/timestamp.h"

namespace tarvel::merchant {

inline constexpr std::uint32_t kPasswordIterations = 260'000;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordHashBytes = 32;
inline constexpr std::size_t kMinPasswordBytes = 10;
inline constexpr int kRecoveryCodeCount = 8;

// The text trimmed and lower-cased (Unicode lower-casing): the form of every stored e-mail column
// and every look-up by address.
std::string normalize_email(std::string_view email);

// SHA-256 of the trimmed text, as 64 lower-case hex digits.
std::string hash_secret(std::string_view secret);

// PBKDF2 (RFC 8018) with HMAC-SHA-256: `length` bytes; an iteration count below 1 counts as 1, and
// a length of 0 gives no bytes.
common::Bytes pbkdf2_sha256(common::ByteSpan password, common::ByteSpan salt, std::int64_t iterations,
                            std::size_t length);

struct PasswordHash {
  std::string hash_hex;  // 64 lower-case hex digits
  std::string salt_hex;  // the salt as given, or 32 lower-case hex digits of a fresh one
};

// The hash of the trimmed password: PBKDF2-HMAC-SHA-256 with kPasswordIterations over the salt's
// bytes. A blank salt text draws 16 fresh bytes from `random`; another is decoded as hex (either
// case) and returned as given. Errors: "password must be at least 10 characters" (counted in bytes,
// after trimming), the hex decoder's error for the salt.
[[nodiscard]] common::Result<PasswordHash> derive_password_hash(std::string_view password,
                                                               std::string_view salt_hex,
                                                               common::RandomSource& random = common::os_random());

// Whether the password hashes to the stored hash (trimmed) under the stored salt. Any failure of
// the derivation answers false; hashes of another length are unequal at once, and equal lengths
// are compared in constant time.
[[nodiscard]] bool verify_password(std::string_view password, std::string_view stored_hash,
                                   std::string_view stored_salt);

// `bytes` random bytes in standard base32 without "=": 20 bytes give a 32-character TOTP secret.
common::SecretString random_base32(std::size_t bytes, common::RandomSource& random = common::os_random());

// The six-digit HOTP code of `counter` under a base32 secret: trimmed, letters upper-cased, no "="
// allowed. Error: the base32 decoder's.
[[nodiscard]] common::Result<std::string> hotp(std::string_view secret_base32, std::uint64_t counter);

// Whether the trimmed code is the TOTP code of the step before, at or after `now`. An empty code,
// a blank secret or one that is not base32 (as hotp reads it) never verifies.
[[nodiscard]] bool validate_totp(std::string_view secret_base32, std::string_view code, common::Time now);

// One recovery code, "%04d-%04d", each group uniform in 0..9999 (no modulo bias).
std::string crypto_recovery_code(common::RandomSource& random = common::os_random());

// `count` recovery codes (kRecoveryCodeCount when 0 or less), in ascending byte order.
std::vector<std::string> generate_recovery_codes(int count, common::RandomSource& random = common::os_random());

// The stored form of a recovery code: hash_secret of the trimmed code without its "-".
std::string hash_recovery_code(std::string_view code);

}  // namespace tarvel::merchant
