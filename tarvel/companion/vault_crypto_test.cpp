/*
 * Checks the vault's key derivation, verifier and seals against fixed answers computed outside
 * this code, so that a change to the stored format shows up even when sealing and opening still
 * agree with each other. The constants form one chain: password and salt give the key, and the key
 * gives the verifier and both sealed texts. The first test produces those values, and the later
 * ones start from them to try wrong passwords, damaged fields, wrong keys and altered texts. A
 * random source that repeats one byte makes the nonces predictable.
 */
#include "tarvel/companion/vault_crypto.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/companion/vault_test_support.h"

namespace tarvel::companion {
namespace {

using common::testing::error_of;

// Known answers computed with Python's hashlib, hmac and cryptography (AESGCM) from the same
// inputs: password " pass word " (blanks kept), salt 00..0f, e-mail "user@x.com", nonce a5 x 12.
constexpr std::string_view kPassword = " pass word ";
constexpr std::string_view kKeyHex = "b516873a96ea961ea3f34157b6b9c01057392d7334766d0454eb165a648be821";
constexpr std::string_view kVerifierB64 = "XGDQth3KvbJQIfMHgbD+0pXItmAxf4IBqcuBJpZHagk=";
constexpr std::string_view kNonceB64 = "paWlpaWlpaWlpaWl";
// The 20 bytes of the trimmed mnemonic plus GCM's 16-byte tag make 36 bytes, hence 48 base64
// characters; the 16-character second-factor secret below makes 32 bytes, hence 44.
constexpr std::string_view kSealedMnemonicB64 = "VgUVgVXm7wmBMTcvW5l7nfkF4pht86btuS7przzieztaaNsg";
constexpr std::string_view kSealedTotpB64 = "fSUnuGi6xXmlGw4IAb1a7cWMFcZFctBBx4OoJQtPRrI=";

common::Bytes salt() {
  common::Bytes bytes(16);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i);
  return bytes;
}

// Fills only what verify_vault_password reads. The verifier is taken as given, so a case can pair
// a valid one with the wrong e-mail or pass a damaged one.
VaultFile vault_of(std::string_view email, std::string_view verifier_b64) {
  VaultFile vault;
  vault.email = email;
  vault.salt_b64 = common::Base64::standard().encode(salt());
  vault.verifier_b64 = verifier_b64;
  return vault;
}

TEST(VaultCrypto, MatchesOutsideKnownAnswers) {
  const common::SecretBytes key = derive_vault_key(kPassword, salt());
  EXPECT_EQ(common::to_hex(key.span()), kKeyHex);
  // The verifier ignores the e-mail's case and surrounding blanks.
  EXPECT_EQ(common::Base64::standard().encode(vault_verifier(key, " User@X.COM ")), kVerifierB64);

  // Each drawn byte is a5, so both seals below use the same nonce and their output can be compared
  // with constants; real callers need a fresh nonce for each seal.
  testing::RepeatedByte random(0xa5);
  const SealedText sealed = seal_mnemonic(key, "  abandon ability able\n", random);
  EXPECT_EQ(sealed.nonce_b64, kNonceB64);
  EXPECT_EQ(sealed.sealed_b64, kSealedMnemonicB64);

  VaultFile vault;
  // A value is put here first so that the last check proves sealing empties the plain member
  // rather than finding it empty already.
  vault.totp_secret_b32 = common::SecretString("OLD");
  seal_totp_secret(vault, key, "JBFHX9CSUMMI2IFV", random);
  EXPECT_EQ(vault.totp_nonce_b64, kNonceB64);
  EXPECT_EQ(vault.totp_secret_enc_b64, kSealedTotpB64);
  EXPECT_TRUE(vault.totp_secret_b32.empty());
}

TEST(VaultCrypto, PasswordProofs) {
  struct Case {
    std::string name;
    VaultFile vault;
    std::string password;
    std::string error;  // "" when the password is proved
  };
  // The mixed-case e-mail must still pass, because the verifier lower-cases it. "AAAA" is valid
  // base64 for 3 bytes, so it gets as far as the comparison and counts as a wrong password, while
  // "!!" already fails in the decoder.
  const Case cases[] = {
      {"exact password", vault_of("User@X.com", kVerifierB64), std::string(kPassword), ""},
      {"trimmed password is another key", vault_of("User@X.com", kVerifierB64), "pass word", "invalid vault password"},
      {"other e-mail", vault_of("other@x.com", kVerifierB64), std::string(kPassword), "invalid vault password"},
      {"verifier of another length", vault_of("user@x.com", "AAAA"), std::string(kPassword), "invalid vault password"},
      {"damaged verifier", vault_of("user@x.com", "!!"), std::string(kPassword), "illegal base64 data at input byte 0"},
      {"damaged salt", [] { auto v = vault_of("user@x.com", kVerifierB64); v.salt_b64 = "A"; return v; }(),
       std::string(kPassword), "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    auto key = verify_vault_password(c.vault, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message();
      EXPECT_EQ(common::to_hex(key->span()), kKeyHex) << c.name;
    } else {
      EXPECT_EQ(error_of(key).message(), c.error) << c.name;
    }
  }
}

TEST(VaultCrypto, OpensOnlyWithItsKeyAndUnalteredText) {
  const common::SecretBytes key = derive_vault_key(kPassword, salt());
  // The same password with another salt, which is enough to give a key that cannot open the text.
  const common::SecretBytes other = derive_vault_key(kPassword, common::Bytes(16, 7));
  const SealedText sealed{std::string(kNonceB64), std::string(kSealedMnemonicB64)};
  auto opened = open_mnemonic(key, sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), "abandon ability able");

  SealedText altered = sealed;
  // The swap always changes the character and keeps the text valid base64, so the failure comes
  // from authentication and not from decoding.
  altered.sealed_b64[5] = altered.sealed_b64[5] == 'A' ? 'B' : 'A';
  SealedText short_nonce = sealed;
  // Decodes cleanly to 3 bytes, so the size check is what refuses it, before any decryption.
  short_nonce.nonce_b64 = "AAAA";
  EXPECT_EQ(error_of(open_mnemonic(other, sealed)).message(), "aead: message authentication failed");
  EXPECT_EQ(error_of(open_mnemonic(key, altered)).message(), "aead: message authentication failed");
  EXPECT_EQ(error_of(open_mnemonic(key, short_nonce)).message(), "invalid sealing nonce size");
}

TEST(VaultCrypto, TotpSecretSealedPlainOrAbsent) {
  const common::SecretBytes key = derive_vault_key(kPassword, salt());
  VaultFile sealed;
  sealed.totp_nonce_b64 = kNonceB64;
  sealed.totp_secret_enc_b64 = kSealedTotpB64;
  VaultFile plain;
  plain.totp_secret_b32 = common::SecretString("ABCD");

  auto opened = open_totp_secret(sealed, &key);
  // Two layers are tested: the Result says the call worked, the optional inside it that a secret
  // exists.
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->view(), "JBFHX9CSUMMI2IFV");
  EXPECT_TRUE(error_of(open_totp_secret(sealed, nullptr)).is(kVaultLockedError));
  auto from_plain = open_totp_secret(plain, nullptr);
  ASSERT_TRUE(from_plain && *from_plain);
  EXPECT_EQ((*from_plain)->view(), "ABCD");
  // A vault with neither form of the secret is a success holding nullopt, not an error, even with
  // a key at hand.
  auto none = open_totp_secret(VaultFile{}, &key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tarvel::companion
