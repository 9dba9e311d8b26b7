/*
 * Turns a vault password into a key, proves that key against the vault's stored verifier, and
 * seals or opens the vault's secrets with it. A caller normally starts with verify_vault_password,
 * which hands back the derived key, and passes that key on to the mnemonic and second-factor
 * functions. Both kinds of secret go through the same seal and open helpers and differ in the
 * associated text, which must be the same on both sides. Nothing is cached, so each password check
 * pays for a full derivation.
 */
#include "tarvel/companion/vault_crypto.h"

#include "common/base64.h"
#include "common/strings.h"
#include "primitives/aead.h"
#include "primitives/constant_time.h"
#include "primitives/kdf.h"
#include "primitives/mac.h"

namespace tarvel::companion {
namespace {

const common::Base64& base64() { return common::Base64::standard(); }

SealedText seal(const common::SecretBytes& key, std::string_view plain, std::string_view associated,
                common::RandomSource& random) {
  std::array<std::uint8_t, primitives::kAeadNonceSize> nonce{};
  // GCM needs a nonce that is never reused under one key, so each seal draws its own; it is not
  // secret and is stored beside the ciphertext because opening needs it again.
  random.fill(nonce);
  auto sealed = primitives::aead_seal(primitives::AeadAlgorithm::kAes256Gcm,
                                      primitives::AeadKey(key.data(), primitives::kAeadKeySize), nonce,
                                      common::as_bytes(associated), common::as_bytes(plain));
  // A vault text is far below the algorithm's limit, the only refusal of aead_seal.
  return SealedText{base64().encode(nonce), base64().encode(sealed.value())};
}

common::Result<common::SecretString> open(const common::SecretBytes& key, const SealedText& sealed,
                                          std::string_view associated) {
  auto nonce = base64().decode(common::trim_space(sealed.nonce_b64));
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto ciphertext = base64().decode(common::trim_space(sealed.sealed_b64));
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  // Both sizes must be checked before the views below are built: those take a raw pointer and a
  // fixed length, so a shorter buffer would be read past its end.
  if (key.size() != primitives::kAeadKeySize) return common::fail("invalid vault key size");
  if (nonce->size() != primitives::kAeadNonceSize) return common::fail("invalid sealing nonce size");
  auto plain = primitives::aead_open(primitives::AeadAlgorithm::kAes256Gcm,
                                     primitives::AeadKey(key.data(), primitives::kAeadKeySize),
                                     primitives::AeadNonce(nonce->data(), primitives::kAeadNonceSize),
                                     common::as_bytes(associated), *ciphertext);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return common::SecretString(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace

// The salt makes equal passwords give different keys. Rounds, salt and key size all shape the
// result, so changing one of the constants leaves existing vaults unprovable and their seals
// unopenable.
common::SecretBytes derive_vault_key(std::string_view password, common::ByteSpan salt) {
  common::SecretBytes key(kVaultKeySize);
  // Fails only for zero rounds or an empty output, neither of which is asked here.
  (void)primitives::pbkdf2_hmac_sha256(common::as_bytes(password), salt, kVaultKeyRounds, key.span());
  return key;
}

std::array<std::uint8_t, 32> vault_verifier(const common::SecretBytes& key, std::string_view email) {
  std::string message(kVaultVerifierLabel);
  message.push_back('\0');
  message += common::to_lower(common::trim_space(email));
  return primitives::hmac_sha256(key.span(), common::as_bytes(message));
}

common::Result<common::SecretBytes> verify_vault_password(const VaultFile& vault, std::string_view password) {
  auto salt = base64().decode(vault.salt_b64);
  if (!salt) return std::unexpected(std::move(salt.error()));
  // The salt has to be decoded first, so a damaged one is reported before the slow derivation, a
  // damaged verifier only after it.
  common::SecretBytes key = derive_vault_key(password, *salt);
  auto stored = base64().decode(vault.verifier_b64);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The e-mail comes from the vault itself, so changing it in a vault beyond case or outer blanks
  // requires a new verifier, even though the key stays the same.
  const auto expected = vault_verifier(key, vault.email);
  if (!primitives::ct::equal(expected, *stored)) return common::fail(kInvalidVaultPasswordError);
  return key;
}

SealedText seal_mnemonic(const common::SecretBytes& key, std::string_view mnemonic, common::RandomSource& random) {
  // The label is authenticated but not stored: a text sealed with other associated text does not
  // open as a mnemonic, even under the right key.
  return seal(key, common::trim_space(mnemonic), kVaultMnemonicLabel, random);
}

common::Result<common::SecretString> open_mnemonic(const common::SecretBytes& key, const SealedText& sealed) {
  return open(key, sealed, kVaultMnemonicLabel);
}

void seal_totp_secret(VaultFile& vault, const common::SecretBytes& key, std::string_view secret,
                      common::RandomSource& random) {
  // Sealing finishes before any member changes, so `secret` may view the vault's own plain member,
  // which is cleared last.
  SealedText sealed = seal(key, secret, "", random);
  vault.totp_nonce_b64 = std::move(sealed.nonce_b64);
  vault.totp_secret_enc_b64 = std::move(sealed.sealed_b64);
  vault.totp_secret_b32.clear();
}

common::Result<std::optional<common::SecretString>> open_totp_secret(const VaultFile& vault,
                                                                     const common::SecretBytes* key) {
  // The sealed secret wins over a plain one, and only this branch needs the key; a null key is
  // fine for a plain or absent secret.
  if (!vault.totp_secret_enc_b64.empty()) {
    if (key == nullptr) return common::fail(kVaultLockedError);
    auto secret = open(*key, SealedText{vault.totp_nonce_b64, vault.totp_secret_enc_b64}, "");
    if (!secret) return std::unexpected(std::move(secret.error()));
    return std::optional<common::SecretString>(std::move(*secret));
  }
  if (!vault.totp_secret_b32.empty()) return std::optional<common::SecretString>(vault.totp_secret_b32);
  return std::optional<common::SecretString>();
}

}  // namespace tarvel::companion
