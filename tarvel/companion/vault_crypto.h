#pragma once
// The keys and seals of a companion vault. The vault key is PBKDF2-HMAC-SHA256 of the password
// exactly as typed (not trimmed) and the vault's 16-byte salt, 210,000 rounds, 32 bytes; it lives
// only in memory. The verifier stored in the file is HMAC-SHA256 under the key of a fixed 28-byte
// label, a zero byte and the e-mail trimmed and lower-cased, so a password is proved without
// storing anything it could be read from. Mnemonics are sealed with AES-256-GCM under the key, a
// fresh 12-byte nonce each and a fixed 34-byte associated text; second-factor secrets the same way
// without associated text.
//
// Thread-safe: nothing here keeps state. Keys and opened secrets are in zeroing memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/vault_file.h"

namespace tarvel::companion {

inline constexpr std::uint32_t kVaultKeyRounds = 210'000;
inline constexpr std::size_t kVaultKeySize = 32;
inline constexpr std::size_t kVaultSaltSize = 16;
// The label the verifier's MAC starts with (then one zero byte).
inline constexpr std::string_view kVaultVerifierLabel = "tarvel companion vault check";
// The associated text of every sealed mnemonic.
inline constexpr std::string_view kVaultMnemonicLabel = "tarvel companion vault mnemonic v1";
static_assert(kVaultVerifierLabel.size() == 28 && kVaultMnemonicLabel.size() == 34);

inline constexpr common::Sentinel kInvalidVaultPasswordError{"invalid vault password"};

// The key of `password` (its bytes as received) and `salt`.
common::SecretBytes derive_vault_key(std::string_view password, common::ByteSpan salt);

// HMAC-SHA256(key, label ‖ 0x00 ‖ lower(trim(email))).
std::array<std::uint8_t, 32> vault_verifier(const common::SecretBytes& key, std::string_view email);

// The key of `password` when it proves the vault's verifier, compared in constant time. Errors: the
// base64 decoder's for the salt or the verifier, kInvalidVaultPasswordError (also for a verifier
// of another length).
[[nodiscard]] common::Result<common::SecretBytes> verify_vault_password(const VaultFile& vault,
                                                                        std::string_view password);

// A nonce and a sealed text, each in padded standard base64.
struct SealedText {
  std::string nonce_b64;
  std::string sealed_b64;
};

// `mnemonic`, trimmed, sealed under `key` with a nonce drawn from `random`. REQUIRES: a 32-byte key.
SealedText seal_mnemonic(const common::SecretBytes& key, std::string_view mnemonic,
                         common::RandomSource& random = common::os_random());

// The mnemonic sealed as `sealed`. Errors: the base64 decoder's ("illegal base64 data at input
// byte N"), "invalid vault key size", "invalid sealing nonce size",
// "aead: message authentication failed" (wrong key or an altered text).
[[nodiscard]] common::Result<common::SecretString> open_mnemonic(const common::SecretBytes& key,
                                                                 const SealedText& sealed);

// Seals the base32 `secret` into the vault's second-factor members and empties the plain member, so
// that a saved file never holds the secret readable.
void seal_totp_secret(VaultFile& vault, const common::SecretBytes& key, std::string_view secret,
                      common::RandomSource& random = common::os_random());

// The vault's second-factor secret (base32 text): the sealed one when there is one (opened with
// `key`), else the plain one, else nullopt (enrolment has not started). Errors: kVaultLockedError
// when the secret is sealed and no key is given; those of open_mnemonic's decoding and opening.
inline constexpr common::Sentinel kVaultLockedError{
    "vault is locked in local companion memory; login with the vault password first"};
[[nodiscard]] common::Result<std::optional<common::SecretString>> open_totp_secret(const VaultFile& vault,
                                                                                   const common::SecretBytes* key);

}  // namespace tarvel::companion
