/*
 * Tests the library wrapper against a second ML-KEM-768 implementation, against itself in a round
 * trip, and on inputs it must refuse. Agreement with primitives::mlkem768 shows that seed
 * expansion and ciphertexts follow the same format, which a round trip through one library alone
 * could not show.
 */
#include "tarvel/state/stealth/mlkem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "primitives/mlkem768.h"

namespace tarvel::stealth {
namespace {

std::array<std::uint8_t, kMLKEM768SeedBytes> seed_of(std::uint8_t first) {
  std::array<std::uint8_t, kMLKEM768SeedBytes> seed;
  // Bytes wrap modulo 256: from 9 the sequence runs 9, 16, 23 and reaches 261 - 256 = 5 at index
  // 36. The step 7 is odd, so the 64 bytes all differ.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(first + 7 * i);
  return seed;
}

TEST(StealthMLKEM, SeededKeyPairAgreesWithTheProgramsOwnImplementation) {
  const auto seed = seed_of(9);
  const auto pair = mlkem768_keypair_from_seed(seed);
  ASSERT_TRUE(pair) << pair.error().message();
  const primitives::mlkem768::KeyPair reference = primitives::mlkem768::keypair_from_seed(seed);
  EXPECT_TRUE(std::ranges::equal(pair->public_key, reference.encapsulation_key));
  EXPECT_TRUE(std::ranges::equal(pair->private_key.span(), seed));

  // A secret encapsulated by the library is the one the independent implementation decapsulates.
  const MLKEMKEM kem;
  const auto sent = kem.encapsulate(pair->public_key);
  ASSERT_TRUE(sent);
  const auto reference_secret = primitives::mlkem768::decapsulate(seed, sent->ciphertext);
  ASSERT_TRUE(reference_secret);
  EXPECT_TRUE(std::ranges::equal(sent->shared_secret.span(), reference_secret->span()));
}

TEST(StealthMLKEM, DrawnKeysRoundTripAndOtherKeysGetAnotherSecret) {
  const MLKEMKEM kem;
  const auto pair = kem.key_gen();
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->public_key.size(), kMLKEM768PublicKeyBytes);
  const auto sent = kem.encapsulate(pair->public_key);
  ASSERT_TRUE(sent);
  const auto received = kem.decapsulate(pair->private_key.span(), sent->ciphertext);
  ASSERT_TRUE(received);
  EXPECT_TRUE(std::ranges::equal(received->span(), sent->shared_secret.span()));

  // A valid key pair from another seed, so decapsulation gets past the size checks and only the
  // secret reveals the mismatch.
  const auto other = mlkem768_keypair_from_seed(seed_of(1));
  ASSERT_TRUE(other);
  const auto rejected = kem.decapsulate(other->private_key.span(), sent->ciphertext);
  ASSERT_TRUE(rejected);  // implicit rejection
  EXPECT_FALSE(std::ranges::equal(rejected->span(), sent->shared_secret.span()));
}

TEST(StealthMLKEM, SizesAreRefusedBeforeTheLibraryIsCalled) {
  const MLKEMKEM kem;
  struct Row {
    common::Status status;
    const char* text;
  };
  // Reduces the differing Result types to a Status so that they fit in one table.
  const auto status_of = [](auto result) { return result ? common::Status{} : common::fail(result.error()); };
  // In the third row both sizes are wrong and the private key is the one reported, which fixes the
  // order of the checks.
  const Row rows[] = {
      {status_of(mlkem768_keypair_from_seed(common::Bytes(63))), "murok ML-KEM-768 seed must be 64 bytes"},
      {status_of(kem.encapsulate(common::Bytes(1183))), "murok ML-KEM-768 invalid public key size: got=1183 want=1184"},
      {status_of(kem.decapsulate(common::Bytes(63), common::Bytes(1000))),
       "murok ML-KEM-768 invalid private key size: got=63 want=64"},
      {status_of(kem.decapsulate(common::Bytes(64), common::Bytes(1087))),
       "murok ML-KEM-768 invalid ciphertext size: got=1087 want=1088"},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(row.status);
    EXPECT_EQ(row.status.error().message(), row.text);
  }
}

TEST(StealthMLKEM, KeyFailingTheModulusCheckIsTheLibrarysRefusal) {
  const MLKEMKEM kem;
  // The size is right, so the key passes size_check; 4095 exceeds the ML-KEM modulus 3329, and the
  // refusal comes back as the library's own status -4.
  const common::Bytes bad_key(kMLKEM768PublicKeyBytes, 0xFF);  // every 12-bit coefficient 4095
  const auto sent = kem.encapsulate(bad_key);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "murok ML-KEM-768 encaps failed: rc=-4");
}

}  // namespace
}  // namespace tarvel::stealth
