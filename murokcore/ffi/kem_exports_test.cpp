// The ML-KEM-768 exports on fixed caller areas, against the independent vectors.
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "murokcore/include/murokcore.h"
#include "primitives/test_vectors.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using primitives::testing::hex_field;

using PublicKey = std::array<std::uint8_t, MUROK_ML_KEM_768_PUBLIC_KEY_BYTES>;
using SecretKey = std::array<std::uint8_t, MUROK_ML_KEM_768_SECRET_KEY_BYTES>;
using Ciphertext = std::array<std::uint8_t, MUROK_ML_KEM_768_CIPHERTEXT_BYTES>;
using SharedSecret = std::array<std::uint8_t, MUROK_ML_KEM_768_SHARED_SECRET_BYTES>;

// The tampered pair records the secret that decapsulation must give for an altered ciphertext
// under the same seed.
struct KnownAnswer {
  Bytes seed, public_key, ciphertext, shared_secret, tampered_ciphertext, tampered_shared_secret;
};

// Reads the "mlkem768" array of the vector file and decodes its hex members.
std::vector<KnownAnswer> known_answers() {
  const boost::json::value doc = primitives::testing::load_vectors("host_exports.json");
  std::vector<KnownAnswer> out;
  for (const auto& c : doc.at("mlkem768").as_array()) {
    // The braces fill KnownAnswer by position, so this order must follow the member order. All the
    // members are Bytes, and a swap would still compile.
    out.push_back({hex_field(c, "seed_d_z"), hex_field(c, "public_key"), hex_field(c, "ciphertext"),
                   hex_field(c, "shared_secret"), hex_field(c, "tampered_ciphertext"),
                   hex_field(c, "tampered_shared_secret")});
  }
  return out;
}

// Turns a fixed array into Bytes so that it can be compared directly with a decoded vector.
template <typename Array>
Bytes bytes(const Array& a) {
  return Bytes(a.begin(), a.end());
}

template <typename Array>
Array filled(std::uint8_t value) {
  // The array starts uninitialised, which is harmless because fill sets every element before it is
  // returned.
  Array a;
  a.fill(value);
  return a;
}

// The expected sizes are written as literals, not as the header's macros, so changing a macro
// makes this test fail instead of moving both sides together.
TEST(KemExports, SizeConstants) {
  EXPECT_EQ(murok_ml_kem_768_public_key_bytes(), 1184);
  EXPECT_EQ(murok_ml_kem_768_ciphertext_bytes(), 1088);
  EXPECT_EQ(murok_ml_kem_768_secret_key_bytes(), 64);
  EXPECT_EQ(murok_ml_kem_shared_secret_bytes(), 32);
  EXPECT_EQ(murok_poly_canonical_bytes(), 1028);
  EXPECT_EQ(murok_poly_q28_compressed_bytes(), 900);
}

TEST(KemExports, AgreeWithTheIndependentVectors) {
  const auto cases = known_answers();
  // Pins the number of vectors. Without it, an empty array in the file would let the loop pass
  // without testing anything.
  ASSERT_EQ(cases.size(), 3u);
  for (const KnownAnswer& c : cases) {
    PublicKey pk;
    SecretKey sk;
    // The export receives no length, so the decoded seed must hold the full 64 bytes.
    ASSERT_EQ(murok_kem_keypair_from_seed(c.seed.data(), pk.data(), sk.data()), MUROK_OK);
    EXPECT_EQ(bytes(pk), c.public_key);
    // The decapsulation key is the seed itself, which is why sk can stand in for c.seed in the
    // calls that follow.
    EXPECT_EQ(bytes(sk), c.seed);

    SharedSecret secret;
    ASSERT_EQ(murok_kem_decapsulate(sk.data(), c.ciphertext.data(), secret.data()), MUROK_OK);
    EXPECT_EQ(bytes(secret), c.shared_secret);
    // Implicit rejection: a tampered ciphertext gives the rejection secret, with status 0.
    ASSERT_EQ(murok_kem_decapsulate(sk.data(), c.tampered_ciphertext.data(), secret.data()), MUROK_OK);
    EXPECT_EQ(bytes(secret), c.tampered_shared_secret);

    // Encapsulation has no seed parameter, so its ciphertext cannot be held against a recorded
    // one. The check is that both sides reach the same secret.
    Ciphertext ct;
    SharedSecret sent, received;
    ASSERT_EQ(murok_kem_encapsulate(pk.data(), ct.data(), sent.data()), MUROK_OK);
    ASSERT_EQ(murok_kem_decapsulate(sk.data(), ct.data(), received.data()), MUROK_OK);
    EXPECT_EQ(sent, received);
  }
}

TEST(KemExports, GeneratedKeysCycleAndAFlippedBitGivesAnotherSecret) {
  PublicKey pk;
  SecretKey sk;
  ASSERT_EQ(murok_kem_generate_keypair(pk.data(), sk.data()), MUROK_OK);
  PublicKey again;
  SecretKey same_seed;
  // Feeds the generated decapsulation key back in as a seed. Separate output arrays keep the first
  // pair intact for the comparison.
  ASSERT_EQ(murok_kem_keypair_from_seed(sk.data(), again.data(), same_seed.data()), MUROK_OK);
  EXPECT_EQ(again, pk);  // the decapsulation key is the seed the pair came from
  EXPECT_EQ(same_seed, sk);

  Ciphertext ct;
  SharedSecret sent, received;
  ASSERT_EQ(murok_kem_encapsulate(pk.data(), ct.data(), sent.data()), MUROK_OK);
  ASSERT_EQ(murok_kem_decapsulate(sk.data(), ct.data(), received.data()), MUROK_OK);
  EXPECT_EQ(sent, received);
  // Flips one bit of byte 500 out of 1088. The next call still answers MUROK_OK, so only the
  // differing secret reveals the change.
  ct[500] ^= 0x04;
  ASSERT_EQ(murok_kem_decapsulate(sk.data(), ct.data(), received.data()), MUROK_OK);
  EXPECT_NE(sent, received);
}

TEST(KemExports, UnreducedEncapsulationKeyIsADomainError) {
  PublicKey pk;
  SecretKey sk;
  // A fixed seed gives the same valid key on each run, so the bytes patched below are the only
  // reason for the refusal.
  const SecretKey seed{};
  ASSERT_EQ(murok_kem_keypair_from_seed(seed.data(), pk.data(), sk.data()), MUROK_OK);
  // The first 12-bit coefficient field is byte 0 and the low nibble of byte 1: 3329 = 0xD01.
  pk[0] = 0x01;
  // The high nibble of byte 1 belongs to the second coefficient and is kept. The low nibble 0xD
  // over byte 0 = 0x01 gives 0xD01 = 3329, the modulus itself and so the smallest unreduced value.
  pk[1] = std::uint8_t((pk[1] & 0xF0) | 0x0D);
  // A known pattern in both outputs makes a write before the refusal visible.
  const auto ct_before = filled<Ciphertext>(0xC3);
  const auto secret_before = filled<SharedSecret>(0xC3);
  Ciphertext ct = ct_before;
  SharedSecret secret = secret_before;
  EXPECT_EQ(murok_kem_encapsulate(pk.data(), ct.data(), secret.data()), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(ct, ct_before);
  EXPECT_EQ(secret, secret_before);
  // The nibble 0xD stays in place, so the field becomes 0xD00 = 3328 and the same key is accepted.
  // The boundary therefore lies exactly between these two values.
  pk[0] = 0x00;  // 3328 is the largest coefficient the check admits
  EXPECT_EQ(murok_kem_encapsulate(pk.data(), ct.data(), secret.data()), MUROK_OK);
}

// Every pointer of every export, null or wrapping, is refused with -1 before any area is touched.
TEST(KemExports, BadPointersAreRefusedWithOutAreasUntouched) {
  // Only 17 addresses remain from here to the top of the address space, and the smallest area is
  // 32 bytes, so every area starting here wraps. The pointer must not be dereferenced.
  auto* wraps = reinterpret_cast<std::uint8_t*>(std::numeric_limits<std::uintptr_t>::max() - 16);
  const auto pk_before = filled<PublicKey>(0x11);
  const auto sk_before = filled<SecretKey>(0x22);
  const auto ct_before = filled<Ciphertext>(0x33);
  const auto ss_before = filled<SharedSecret>(0x44);
  for (std::uint8_t* bad : {static_cast<std::uint8_t*>(nullptr), wraps}) {
    // Each round puts the bad pointer at one argument position and good ones at the others, so a
    // missing check for a single argument shows.
    for (int position = 0; position < 3; ++position) {
      PublicKey pk = pk_before;
      SecretKey sk = sk_before;
      Ciphertext ct = ct_before;
      SharedSecret ss = ss_before;
      auto pick = [&](int at, std::uint8_t* good) { return at == position ? bad : good; };
      SCOPED_TRACE(position);
      // Key generation has two pointers. At position 2 both would be good, and the call would
      // succeed and overwrite the patterns.
      if (position < 2) {
        EXPECT_EQ(murok_kem_generate_keypair(pick(0, pk.data()), pick(1, sk.data())), -1);
      }
      // The array sk serves as both seed and output here, which does no harm because the call is
      // refused before it reads or writes.
      EXPECT_EQ(murok_kem_keypair_from_seed(pick(0, sk.data()), pick(1, pk.data()), pick(2, sk.data())), -1);
      EXPECT_EQ(murok_kem_encapsulate(pick(0, pk.data()), pick(1, ct.data()), pick(2, ss.data())), -1);
      EXPECT_EQ(murok_kem_decapsulate(pick(0, sk.data()), pick(1, ct.data()), pick(2, ss.data())), -1);
      EXPECT_EQ(pk, pk_before);
      EXPECT_EQ(sk, sk_before);
      EXPECT_EQ(ct, ct_before);
      EXPECT_EQ(ss, ss_before);
    }
  }
}

}  // namespace
}  // namespace murok::ffi
