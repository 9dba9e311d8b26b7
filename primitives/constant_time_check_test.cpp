// Secret-dependence check for the operations that handle secret keys and messages. Under valgrind's
// memcheck (the ctest primitives_constant_time) the secret inputs are marked undefined, so any
// branch or memory index that depends on them is reported as an error, except where the library
// deliberately declassifies a value (ct::declassify). Without valgrind the markers do nothing and
// the tests still check the results against the same operations on unmarked inputs.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "common/secret.h"
#include "primitives/blake3.h"
#include "primitives/constant_time.h"
#include "primitives/dilithium2.h"
#include "primitives/keccak.h"
#include "primitives/mlkem768.h"
#include "primitives/strobe.h"

namespace primitives {
namespace {

// Marks bytes as secret: under memcheck their values count as undefined until declassified.
void treat_as_secret([[maybe_unused]] std::span<const std::uint8_t> bytes) {
#ifdef VALGRIND_MAKE_MEM_UNDEFINED
  VALGRIND_MAKE_MEM_UNDEFINED(bytes.data(), bytes.size());
#endif
}

void treat_as_public(std::span<const std::uint8_t> bytes) { ct::declassify(bytes.data(), bytes.size()); }

// Fixed pseudorandom bytes for inputs.
template <std::size_t N>
std::array<std::uint8_t, N> stream(std::string_view label) {
  std::array<std::uint8_t, N> out;
  shake128(common::as_bytes(label), out);
  return out;
}

common::Bytes copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(SecretIndependence, ConstantTimeHelpers) {
  auto a = stream<64>("a"), b = a, c = a;
  c[63] ^= 1;
  std::uint32_t zero = 0, five = 5;
  std::int32_t negative = -3;
  for (auto* bytes : {&a, &b, &c}) treat_as_secret(*bytes);
  treat_as_secret(ct::object_bytes(zero));
  treat_as_secret(ct::object_bytes(five));
  treat_as_secret(ct::object_bytes(negative));

  std::uint8_t masks[5] = {ct::equal_mask(a, b), ct::equal_mask(a, c), ct::is_zero_mask(zero), ct::is_zero_mask(five),
                           std::uint8_t(ct::negative_mask(negative))};
  const std::uint32_t equal32 = ct::equal_mask32(zero, five);
  auto moved = b;
  ct::conditional_move(moved, c, masks[0]);
  treat_as_public(masks);
  treat_as_public(ct::object_bytes(equal32));
  treat_as_public(moved);
  EXPECT_EQ(masks[0], 0xff);
  EXPECT_EQ(masks[1], 0);
  EXPECT_EQ(masks[2], 0xff);
  EXPECT_EQ(masks[3], 0);
  EXPECT_EQ(masks[4], 0xff);
  EXPECT_EQ(equal32, 0u);
  treat_as_public(c);
  EXPECT_EQ(moved, c);
}

// The symmetric primitives under secret keys and inputs. The BLAKE3 input spans enough whole chunks
// to reach the wide kernel and its parent reduction as well as the portable tail.
TEST(SecretIndependence, SymmetricPrimitives) {
  const auto key = stream<32>("blake3 key");
  common::Bytes input(17 * 1024 + 100);
  shake128(common::as_bytes("input"), input);
  const auto want_keyed = Blake3::keyed(key).update(input).finalize();
  std::array<std::uint8_t, 100> want_xof, want_shake, want_strobe;
  Blake3::derive_key("secret check").update(input).reader().read(want_xof);
  shake256(input, want_shake);
  auto strobe_output = [&](common::ByteSpan k, common::ByteSpan ad, std::span<std::uint8_t> out) {
    Strobe128 strobe("secret check");
    strobe.key(k, false);
    strobe.ad(ad, false);
    strobe.prf(out, false);
  };
  strobe_output(key, input, want_strobe);

  auto secret_key = key;
  common::Bytes secret_input = input;
  treat_as_secret(secret_key);
  treat_as_secret(secret_input);
  auto keyed = Blake3::keyed(secret_key).update(secret_input).finalize();
  std::array<std::uint8_t, 100> xof, shake, strobe;
  Blake3::derive_key("secret check").update(secret_input).reader().read(xof);
  shake256(secret_input, shake);
  strobe_output(secret_key, secret_input, strobe);
  for (std::span<const std::uint8_t> out : {std::span<const std::uint8_t>(keyed), std::span<const std::uint8_t>(xof),
                                            std::span<const std::uint8_t>(shake), std::span<const std::uint8_t>(strobe)}) {
    treat_as_public(out);
  }
  EXPECT_EQ(keyed, want_keyed);
  EXPECT_EQ(xof, want_xof);
  EXPECT_EQ(shake, want_shake);
  EXPECT_EQ(strobe, want_strobe);
}

class MlKem768Secrets : public ::testing::Test {
 protected:
  const std::array<std::uint8_t, mlkem768::kSeedSize> seed = stream<mlkem768::kSeedSize>("ml-kem seed");
  const std::array<std::uint8_t, 32> m = stream<32>("ml-kem message");
  const mlkem768::KeyPair pair = mlkem768::keypair_from_seed(seed);
  const mlkem768::Encapsulation sent = *mlkem768::encapsulate_with(pair.encapsulation_key, m);
};

TEST_F(MlKem768Secrets, KeyGenerationFromSecretSeed) {
  auto secret_seed = seed;
  treat_as_secret(secret_seed);
  mlkem768::KeyPair got = mlkem768::keypair_from_seed(secret_seed);
  common::SecretBytes expanded = mlkem768::expand_decapsulation_key(secret_seed);
  treat_as_public(got.encapsulation_key);
  treat_as_public(expanded.span());
  EXPECT_EQ(got.encapsulation_key, pair.encapsulation_key);
  EXPECT_EQ(copy_of(expanded.span()), copy_of(mlkem768::expand_decapsulation_key(seed).span()));
}

TEST_F(MlKem768Secrets, EncapsulationOfSecretMessage) {
  auto secret_m = m;
  treat_as_secret(secret_m);
  auto got = mlkem768::encapsulate_with(pair.encapsulation_key, secret_m);
  ASSERT_TRUE(got.has_value());
  treat_as_public(got->ciphertext);
  treat_as_public(got->shared_secret.span());
  EXPECT_EQ(got->ciphertext, sent.ciphertext);
  EXPECT_EQ(copy_of(got->shared_secret.span()), copy_of(sent.shared_secret.span()));
}

// Both key forms, with the ciphertext as sent and with one altered byte: the implicit rejection
// must select its secret without a branch.
TEST_F(MlKem768Secrets, DecapsulationAndImplicitRejection) {
  common::SecretBytes expanded = mlkem768::expand_decapsulation_key(seed);
  auto tampered = sent.ciphertext;
  tampered[500] ^= 0x10;
  for (const auto& ciphertext : {sent.ciphertext, tampered}) {
    const common::SecretBytes want = *mlkem768::decapsulate(seed, ciphertext);
    // The seed form is secret throughout; in the expanded form dk_pke and z are, while ek and
    // H(ek) are public.
    common::SecretBytes secret_seed(seed);
    common::SecretBytes secret_expanded(expanded.span());
    treat_as_secret(secret_seed.span());
    treat_as_secret(secret_expanded.span().first(1152));
    treat_as_secret(secret_expanded.span().last(32));
    for (const common::SecretBytes* key : {&secret_seed, &secret_expanded}) {
      auto got = mlkem768::decapsulate(key->span(), ciphertext);
      ASSERT_TRUE(got.has_value());
      treat_as_public(got->span());
      EXPECT_EQ(copy_of(got->span()), copy_of(want.span()));
    }
  }
}

class Dilithium2Secrets : public ::testing::Test {
 protected:
  // Secret key layout: rho (public) ‖ K ‖ tr (public) ‖ s1 ‖ s2 ‖ t0.
  static void treat_secret_key_as_secret(std::span<const std::uint8_t> secret_key) {
    treat_as_secret(secret_key.subspan(32, 32));
    treat_as_secret(secret_key.subspan(96));
  }

  const std::array<std::uint8_t, dilithium2::kSeedBytes> seed = stream<dilithium2::kSeedBytes>("dilithium seed");
  const dilithium2::KeyPair pair = dilithium2::keypair_from_seed(seed);
  const std::array<std::uint8_t, 32> message = stream<32>("dilithium message");
};

TEST_F(Dilithium2Secrets, KeyGenerationFromSecretSeed) {
  auto secret_seed = seed;
  treat_as_secret(secret_seed);
  dilithium2::KeyPair got = dilithium2::keypair_from_seed(secret_seed);
  treat_as_public(got.public_key);
  treat_as_public(got.secret_key.span());
  EXPECT_EQ(got.public_key, pair.public_key);
  EXPECT_EQ(copy_of(got.secret_key.span()), copy_of(pair.secret_key.span()));
}

TEST_F(Dilithium2Secrets, SigningAndPublicKeyRecovery) {
  const dilithium2::Signature want = *dilithium2::sign(pair.secret_key.span(), message);
  common::SecretBytes secret_key(pair.secret_key.span());
  treat_secret_key_as_secret(secret_key.span());

  auto signature = dilithium2::sign(secret_key.span(), message);
  ASSERT_TRUE(signature.has_value());
  treat_as_public(*signature);
  EXPECT_EQ(*signature, want);

  auto public_key = dilithium2::public_key_from_secret(secret_key.span());
  ASSERT_TRUE(public_key.has_value());
  treat_as_public(*public_key);
  EXPECT_EQ(*public_key, pair.public_key);
}

}  // namespace
}  // namespace primitives
