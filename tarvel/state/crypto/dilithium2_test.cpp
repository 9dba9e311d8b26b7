/*
 * Checks the Dilithium2 scheme through the registry, through its own verify and through the key
 * operations. A source of constant bytes makes key pairs repeatable, and one such pair signs a
 * hashed message whose signature is then verified whole, altered or against other inputs. The
 * refusals are compared by exact text, which also fixes the order of the size checks.
 */
#include "tarvel/state/crypto/dilithium2.h"

#include <array>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "primitives/digest.h"

namespace tarvel::crypto {
namespace {

using common::testing::error_of;

namespace d2 = primitives::dilithium2;

// Hands out the same byte over and over, so key generation is reproducible.
class FixedSource : public common::RandomSource {
 public:
  explicit FixedSource(std::uint8_t fill) : fill_(fill) {}
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), fill_); }

 private:
  std::uint8_t fill_;
};

// Signatures cover 32-byte hashes, so test texts are hashed first.
hash::Hash message(std::string_view text) { return primitives::sha256(common::as_bytes(text)); }

TEST(Dilithium2, RegisteredUnder258) {
  const SignatureScheme* scheme = find_scheme(258);
  ASSERT_NE(scheme, nullptr);
  EXPECT_EQ(scheme->name(), "dilithium2");
  EXPECT_EQ(scheme->verify_cost(), 200'000u);
  EXPECT_EQ(scheme->id(), 258);
  EXPECT_EQ(scheme->max_sig_bytes(), 2420u);
  // Includes both neighbours of 258 and 513, which is 258 with its two bytes swapped (0x0102 and
  // 0x0201), so an identifier read in the wrong byte order finds nothing.
  for (std::uint16_t other : {0, 1, 48, 257, 259, 513, 0xFFFF}) EXPECT_EQ(find_scheme(other), nullptr) << other;
}

TEST(Dilithium2, KeysSignAndVerify) {
  FixedSource source(7);
  const d2::KeyPair pair = dilithium2_keygen_deterministic(source);
  // Key generation draws its seed from the source, so a source of sevens must give the same pair
  // as a seed filled with sevens.
  std::array<std::uint8_t, d2::kSeedBytes> seed;
  seed.fill(7);
  EXPECT_EQ(pair.public_key, d2::keypair_from_seed(seed).public_key);
  auto derived = dilithium2_pub_from_priv(pair.secret_key.span());
  ASSERT_TRUE(derived) << derived.error().message();
  EXPECT_EQ(*derived, pair.public_key);

  auto signature = dilithium2_sign(pair.secret_key.span(), message("spend"));
  ASSERT_TRUE(signature) << signature.error().message();
  EXPECT_EQ(*dilithium2_sign(pair.secret_key.span(), message("spend")), *signature) << "signing is deterministic";
  EXPECT_TRUE(Dilithium2().verify(pair.public_key, message("spend"), *signature));

  const d2::KeyPair fresh = dilithium2_keygen();
  // Guards against keygen returning a fixed pair; two independent random seeds will not collide in
  // practice.
  EXPECT_NE(fresh.public_key, pair.public_key);
  EXPECT_EQ(fresh.secret_key.size(), d2::kSecretKeyBytes);
}

TEST(Dilithium2, VerifyRefusals) {
  FixedSource source(9);
  const d2::KeyPair pair = dilithium2_keygen_deterministic(source);
  const d2::Signature good = *dilithium2_sign(pair.secret_key.span(), message("m"));
  const common::Bytes key(pair.public_key.begin(), pair.public_key.end());
  const common::Bytes sig(good.begin(), good.end());
  common::Bytes flipped = sig;
  // One flipped bit keeps the length right, so the case passes the size checks and fails in the
  // signature itself.
  flipped[100] ^= 0x01;
  common::Bytes other_key = key;
  // Byte 40 lies past the 32 bytes of rho, so the change falls in t1.
  other_key[40] ^= 0x01;
  struct Case { std::string name; common::Bytes key, sig; hash::Hash msg; std::string error; };
  const Case cases[] = {
      // The key's size is checked first, even when the signature is also the wrong size.
      {"short_key_and_sig", common::Bytes(1311, 0), common::Bytes(2419, 0), message("m"), "bad dilithium2 pubkey size"},
      {"long_key", common::Bytes(1313, 0), sig, message("m"), "bad dilithium2 pubkey size"},
      {"short_sig", key, common::Bytes(sig.begin(), sig.end() - 1), message("m"), "bad dilithium2 signature size"},
      {"flipped_sig", key, flipped, message("m"), "invalid dilithium2 signature"},
      {"other_message", key, sig, message("n"), "invalid dilithium2 signature"},
      {"other_key", other_key, sig, message("m"), "invalid dilithium2 signature"},
  };
  for (const Case& c : cases) {
    auto verified = Dilithium2().verify(c.key, c.msg, c.sig);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message(), c.error) << c.name;
  }
}

TEST(Dilithium2, KeyOperationsRefuseBadPrivateKeys) {
  // One byte short of the 2,528 required; the next check uses 2,560, the length of the ML-DSA-44
  // form, which must not be taken for this one.
  EXPECT_EQ(error_of(dilithium2_sign(common::Bytes(2527, 0), message("m"))).message(),
            "bad dilithium2 private key size");
  EXPECT_EQ(error_of(dilithium2_pub_from_priv(common::Bytes(2560, 0))).message(), "bad dilithium2 private key size");
}

}  // namespace
}  // namespace tarvel::crypto
