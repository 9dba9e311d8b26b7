/*
 * Turns passwords, bearer secrets, TOTP secrets and recovery codes into keys, hashes and codes,
 * and checks presented text against stored forms. verify_password runs the same derivation that
 * made the stored hash, and hotp and validate_totp share one base32 decoder, so each pair agrees
 * on which spellings mean the same secret. Recovery codes lose their dashes and then go through
 * hash_secret like other bearer secrets.
 */
#include "tarvel/merchant/credentials.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/base32.h"
#include "common/hex.h"
#include "common/secret.h"
#include "common/strings.h"
#include "primitives/constant_time.h"
#include "primitives/digest.h"
#include "primitives/kdf.h"
#include "primitives/totp.h"

namespace tarvel::merchant {
namespace {

// The key bytes of a base32 TOTP secret, wiped when released.
common::Result<common::WipedBytes> decode_totp_secret(std::string_view secret) {
  secret = common::trim_space(secret);
  std::string upper(secret);
  // Only ASCII letters: the alphabet is A-Z 2-7, and no other character may become one of them.
  std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  auto key = common::Base32::raw_standard().decode(upper);
  // Wiped before the error check, so a secret that fails to decode leaves no upper-cased copy
  // behind either.
  common::secure_zero(upper.data(), upper.size());
  if (!key) return common::fail(key.error());
  common::WipedBytes wiped(key->begin(), key->end());
  // The decoder's own buffer is plain memory, so it is cleared once the wiped copy exists.
  common::secure_zero(key->data(), key->size());
  return wiped;
}

}  // namespace

std::string normalize_email(std::string_view email) { return common::to_lower(common::trim_space(email)); }

std::string hash_secret(std::string_view secret) {
  return common::to_hex(primitives::sha256(common::as_bytes(common::trim_space(secret))));
}

common::Bytes pbkdf2_sha256(common::ByteSpan password, common::ByteSpan salt, std::int64_t iterations,
                            std::size_t length) {
  common::Bytes out(length);
  if (length == 0) return out;
  // Clamped before the narrowing cast: -5 becomes 1, and 4,294,967,296 becomes 4,294,967,295
  // instead of wrapping to 0.
  const auto rounds = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(iterations, 1, std::numeric_limits<std::uint32_t>::max()));
  // Neither of its refusals (no rounds, no output) can arise here.
  (void)primitives::pbkdf2_hmac_sha256(password, salt, rounds, out);
  return out;
}

common::Result<PasswordHash> derive_password_hash(std::string_view password, std::string_view salt_hex,
                                                  common::RandomSource& random) {
  password = common::trim_space(password);
  // Checked before the salt, so when both are bad the error names the password.
  if (password.size() < kMinPasswordBytes) return common::fail("password must be at least 10 characters");
  PasswordHash result;
  common::Bytes salt;
  if (const std::string_view given = common::trim_space(salt_hex); !given.empty()) {
    auto decoded = common::from_hex(given);
    if (!decoded) return common::fail(decoded.error());
    salt = std::move(*decoded);
    result.salt_hex = std::string(salt_hex);
  } else {
    salt.resize(kPasswordSaltBytes);
    random.fill(salt);
    result.salt_hex = common::to_hex(salt);
  }
  result.hash_hex =
      common::to_hex(pbkdf2_sha256(common::as_bytes(password), salt, kPasswordIterations, kPasswordHashBytes));
  return result;
}

bool verify_password(std::string_view password, std::string_view stored_hash, std::string_view stored_salt) {
  // A blank stored salt makes the derivation draw a fresh one, so its result then has no relation
  // to the stored hash.
  auto derived = derive_password_hash(password, stored_salt);
  if (!derived) return false;
  // The derived digits are lower-case and the stored text is only trimmed, so a hash stored in
  // capitals would not match.
  return primitives::ct::equal(common::as_bytes(common::trim_space(stored_hash)), common::as_bytes(derived->hash_hex));
}

common::SecretString random_base32(std::size_t bytes, common::RandomSource& random) {
  common::WipedBytes drawn(bytes);
  random.fill(drawn);
  std::string encoded = common::Base32::raw_standard().encode(drawn);
  common::SecretString secret(encoded);
  common::secure_zero(encoded.data(), encoded.size());
  return secret;
}

common::Result<std::string> hotp(std::string_view secret_base32, std::uint64_t counter) {
  auto key = decode_totp_secret(secret_base32);
  if (!key) return common::fail(key.error());
  return primitives::hotp(*key, counter);
}

bool validate_totp(std::string_view secret_base32, std::string_view code, common::Time now) {
  code = common::trim_space(code);
  // A blank secret is refused here because empty base32 text stands for an empty key, whose codes
  // anyone could compute.
  if (code.empty() || common::trim_space(secret_base32).empty()) return false;
  auto key = decode_totp_secret(secret_base32);
  return key && primitives::totp_matches(*key, code, now.unix_seconds());
}

std::string crypto_recovery_code(common::RandomSource& random) {
  // Two named draws fix their order. As arguments of one call they could be evaluated either way
  // round, and a scripted source would then give swapped groups.
  const std::uint64_t first = common::random_below(random, 10'000);
  const std::uint64_t second = common::random_below(random, 10'000);
  return fmt::format("{:04d}-{:04d}", first, second);
}

std::vector<std::string> generate_recovery_codes(int count, common::RandomSource& random) {
  // Replaced before the reserve below, where a negative count would turn into a huge size.
  if (count <= 0) count = kRecoveryCodeCount;
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) codes.push_back(crypto_recovery_code(random));
  std::ranges::sort(codes);
  return codes;
}

std::string hash_recovery_code(std::string_view code) {
  std::string digits(common::trim_space(code));
  // Drops dashes wherever they stand, so "0123-4567" and "01234567" share one hash.
  std::erase(digits, '-');
  return hash_secret(digits);
}

}  // namespace tarvel::merchant
