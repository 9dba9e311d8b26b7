/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against stored known answers,
 * against rejection secrets recomputed here with SHAKE256, and against each other on fresh random
 * keys. Known answers are loaded from JSON on first use; the tests of bad input alter copies of
 * the first case, so that the rest of it stays valid. Both decapsulation key forms, the 64-byte
 * seed d || z and the 2,400-byte expanded key, go through the same decapsulate call. Bad lengths,
 * coefficients and key hashes must come back as errors with exact messages, while an altered
 * ciphertext of the right length must come back as a secret.
 */
#include "primitives/mlkem768.h"

#include <gtest/gtest.h>

#include "primitives/keccak.h"
#include "primitives/test_vectors.h"

namespace primitives::mlkem768 {
namespace {

using testing::hex_field;

common::Bytes to_vector(common::ByteSpan bytes) { return {bytes.begin(), bytes.end()}; }

// A reproducible random source: the SHAKE128 stream of a label, read in order.
class StreamRandom final : public common::RandomSource {
 public:
  // The label is absorbed once and each fill continues the stream, so two objects with the same
  // label give the same bytes, however the reads are split.
  explicit StreamRandom(std::string_view label) { xof_.absorb(common::as_bytes(label)); }
  void fill(std::span<std::uint8_t> out) override { xof_.squeeze(out); }

 private:
  Shake128 xof_;
};

// Filled by position from the JSON fields, so the order of members must match the order in
// cases(). The seed is d || z, 32 bytes each.
struct KnownAnswer {
  common::Bytes seed, public_key, expanded_key, m, ciphertext, shared_secret, tampered_ciphertext,
      tampered_shared_secret;
};

// The cases of testdata/mlkem768.json, read once.
const std::vector<KnownAnswer>& cases() {
  // Initialised on the first call and not changed afterwards, so references into it stay valid for
  // the rest of the run.
  static const std::vector<KnownAnswer> loaded = [] {
    std::vector<KnownAnswer> out;
    auto vectors = testing::load_vectors("mlkem768.json");
    for (const auto& c : vectors.at("cases").as_array()) {
      out.push_back({hex_field(c, "seed_d_z"), hex_field(c, "public_key"), hex_field(c, "expanded_secret_key"),
                     hex_field(c, "m"), hex_field(c, "ciphertext"), hex_field(c, "shared_secret"),
                     hex_field(c, "tampered_ciphertext"), hex_field(c, "tampered_shared_secret")});
    }
    return out;
  }();
  return loaded;
}

// Needs at least one loaded case, since front() of an empty vector is undefined.
const KnownAnswer& first() { return cases().front(); }

TEST(MlKem768, KnownAnswerKeyGeneration) {
  // Without this count, an empty case list would let the loops over cases() pass with nothing
  // checked.
  ASSERT_EQ(cases().size(), 12u);
  for (const KnownAnswer& c : cases()) {
    SCOPED_TRACE(common::to_hex(c.seed));
    const KeyPair pair = keypair_from_seed(std::span(c.seed).first<kSeedSize>());
    EXPECT_EQ(to_vector(pair.encapsulation_key), c.public_key);
    // The generated decapsulation key is the seed itself; the expanded form is derived from it
    // separately, on the next line.
    EXPECT_EQ(to_vector(pair.decapsulation_key.span()), c.seed);
    EXPECT_EQ(to_vector(expand_decapsulation_key(std::span(c.seed).first<kSeedSize>()).span()), c.expanded_key);
  }
}

TEST(MlKem768, KnownAnswerEncapsulationAndDecapsulation) {
  for (const KnownAnswer& c : cases()) {
    SCOPED_TRACE(common::to_hex(c.seed));
    // With m given instead of drawn, encapsulation is deterministic and can be compared byte for
    // byte.
    auto encapsulation = encapsulate_with(c.public_key, std::span(c.m).first<32>());
    ASSERT_TRUE(encapsulation.has_value()) << encapsulation.error().message();
    EXPECT_EQ(to_vector(encapsulation->ciphertext), c.ciphertext);
    EXPECT_EQ(to_vector(encapsulation->shared_secret.span()), c.shared_secret);

    // Both key forms decapsulate, the valid ciphertext to the shared secret and the tampered one
    // to the implicit-rejection secret.
    for (const common::Bytes* key : {&c.seed, &c.expanded_key}) {
      SCOPED_TRACE(key->size());
      auto secret = decapsulate(*key, c.ciphertext);
      ASSERT_TRUE(secret.has_value()) << secret.error().message();
      EXPECT_EQ(to_vector(secret->span()), c.shared_secret);
      auto rejected = decapsulate(*key, c.tampered_ciphertext);
      ASSERT_TRUE(rejected.has_value()) << rejected.error().message();
      EXPECT_EQ(to_vector(rejected->span()), c.tampered_shared_secret);
    }
  }
}

// Any change to the ciphertext, wherever it falls (u or v part, first or last byte), yields
// J(z || c') computed from the key's z, never the real secret and never an error.
TEST(MlKem768, ImplicitRejectionYieldsSecretOfZAndCiphertext) {
  const KnownAnswer& c = first();
  // z is the second half of the seed, after the 32 bytes of d.
  const common::ByteSpan z = std::span(c.seed).subspan(32);
  // Bytes 0 to 959 encode u, 960 to 1087 encode v.
  for (std::size_t position : std::initializer_list<std::size_t>{0, 1, 959, 960, kCiphertextSize - 1}) {
    // The positions include both sides of the u/v boundary: u takes 3 * 256 coefficients of 10
    // bits, 960 bytes, and v takes 256 of 4 bits, 128 bytes. The masks flip the lowest bit, the
    // highest bit and the whole byte; none is zero, so the ciphertext really changes.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      SCOPED_TRACE(::testing::Message() << "byte " << position << " xor " << int(flip));
      common::Bytes tampered = c.ciphertext;
      tampered[position] ^= flip;
      common::Bytes want(kSharedSecretSize);
      // The hash covers the altered ciphertext, not the original, and z must be absorbed first.
      Shake256().absorb(z).absorb(tampered).squeeze(want);
      auto secret = decapsulate(c.seed, tampered);
      ASSERT_TRUE(secret.has_value());
      EXPECT_EQ(to_vector(secret->span()), want);
    }
  }
  // Ciphertexts that no encapsulation produced decode without fault and are rejected the same way.
  for (std::uint8_t fill : {0x00, 0xff}) {
    // Every bit pattern decodes to some coefficient. All ones give the largest compressed values,
    // 1023 and 15, which decompress to 3326 and 3121, still below q.
    SCOPED_TRACE(int(fill));
    const common::Bytes garbage(kCiphertextSize, fill);
    common::Bytes want(kSharedSecretSize);
    Shake256().absorb(z).absorb(garbage).squeeze(want);
    auto secret = decapsulate(c.expanded_key, garbage);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(to_vector(secret->span()), want);
  }
}

// Needs no stored answers: it only requires both sides to agree on the secret.
TEST(MlKem768, RandomKeysRoundTrip) {
  for (int i = 0; i < 3; ++i) {
    const KeyPair pair = generate_keypair(common::os_random());
    auto encapsulation = encapsulate(pair.encapsulation_key, common::os_random());
    ASSERT_TRUE(encapsulation.has_value());
    auto secret = decapsulate(pair.decapsulation_key.span(), encapsulation->ciphertext);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(to_vector(secret->span()), to_vector(encapsulation->shared_secret.span()));
  }
}

// generate_keypair draws d and then z, and encapsulate draws m, from the source it is given.
TEST(MlKem768, RandomisedOperationsReadTheirSource) {
  common::Bytes seed(kSeedSize), m(32);
  // One 64-byte read gives the expected d || z. The second stream starts again from the beginning,
  // so drawing z before d would swap the halves and fail the comparison.
  StreamRandom("expected").fill(seed);
  StreamRandom stream("expected");
  const KeyPair pair = generate_keypair(stream);
  EXPECT_EQ(to_vector(pair.decapsulation_key.span()), seed);
  EXPECT_EQ(to_vector(pair.encapsulation_key),
            to_vector(keypair_from_seed(std::span(seed).first<kSeedSize>()).encapsulation_key));

  StreamRandom("message").fill(m);
  StreamRandom message_stream("message");
  auto drawn = encapsulate(pair.encapsulation_key, message_stream);
  auto given = encapsulate_with(pair.encapsulation_key, std::span(m).first<32>());
  ASSERT_TRUE(drawn.has_value() && given.has_value());
  // Both calls use the same key, so equal ciphertexts show that the drawn m is the first 32 bytes
  // of the stream.
  EXPECT_EQ(to_vector(drawn->ciphertext), to_vector(given->ciphertext));
}

TEST(MlKem768, RejectsWrongLengths) {
  const KnownAnswer& c = first();
  // Takes the bytes by value, so the known answer stays intact. Shrinking drops the tail and
  // growing appends zeros.
  auto resized = [](common::Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // `encapsulation` selects the call under test; when it is true, `ciphertext` is not used.
  struct Case {
    const char* what;
    common::Bytes key, ciphertext;
    bool encapsulation;
    std::string error;
  };
  // Each row has just one wrong length, so the expected message is unambiguous. The right ones add
  // up as 1184 = 3 * 384 + 32 for the encapsulation key and 2400 = 1152 + 1184 + 32 + 32 for the
  // expanded key.
  const Case cases[] = {
      {"empty ek", {}, {}, true, "ml-kem-768: bad encapsulation key length: got=0 want=1184"},
      {"short ek", resized(c.public_key, 1183), {}, true,
       "ml-kem-768: bad encapsulation key length: got=1183 want=1184"},
      {"long ek", resized(c.public_key, 1185), {}, true,
       "ml-kem-768: bad encapsulation key length: got=1185 want=1184"},
      {"short ciphertext", c.seed, resized(c.ciphertext, 1087), false,
       "ml-kem-768: bad ciphertext length: got=1087 want=1088"},
      {"long ciphertext", c.expanded_key, resized(c.ciphertext, 1089), false,
       "ml-kem-768: bad ciphertext length: got=1089 want=1088"},
      {"empty dk", {}, c.ciphertext, false, "ml-kem-768: bad decapsulation key length: got=0 want=64 or 2400"},
      {"short seed", resized(c.seed, 63), c.ciphertext, false,
       "ml-kem-768: bad decapsulation key length: got=63 want=64 or 2400"},
      {"short dk", resized(c.expanded_key, 2399), c.ciphertext, false,
       "ml-kem-768: bad decapsulation key length: got=2399 want=64 or 2400"},
      {"long dk", resized(c.expanded_key, 2401), c.ciphertext, false,
       "ml-kem-768: bad decapsulation key length: got=2401 want=64 or 2400"},
  };
  const std::array<std::uint8_t, 32> m{};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.encapsulation) {
      EXPECT_FALSE(encapsulation_key_is_valid(k.key));
      auto result = encapsulate_with(k.key, m);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), k.error);
    } else {
      auto result = decapsulate(k.key, k.ciphertext);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), k.error);
    }
  }
}

// Writes the 12-bit value `value` as coefficient `index` of an encoded polynomial vector.
void set_coefficient(common::Bytes& ek, std::size_t index, std::uint16_t value) {
  // Two coefficients share three bytes, so index 767 lands in bytes 1149 to 1151, the last of the
  // encoded vector. The value must be below 4096, or an even index would spill into its neighbour.
  std::uint8_t* pair = ek.data() + 3 * (index / 2);
  if (index % 2 == 0) {
    pair[0] = std::uint8_t(value);
    pair[1] = std::uint8_t((pair[1] & 0xf0) | (value >> 8));
  } else {
    // The low half of the middle byte belongs to the even neighbour and is kept. For 3329 = 0xd01
    // the high half becomes 1 and the last byte 0xd0.
    pair[1] = std::uint8_t((pair[1] & 0x0f) | (value << 4));
    pair[2] = std::uint8_t(value >> 4);
  }
}

TEST(MlKem768, EncapsulationKeyModulusCheck) {
  const KnownAnswer& c = first();
  ASSERT_TRUE(encapsulation_key_is_valid(c.public_key));
  struct Case {
    std::size_t index;  // coefficient 0 .. 767 across the three polynomials
    std::uint16_t value;
    bool valid;
  };
  // 3328 is the largest value allowed and 3329 the smallest refused. Indices 0 and 1 cover both
  // positions in a byte triple, 255 and 256 the join between two polynomials, and 767 the very
  // end.
  const Case cases[] = {
      {0, 3328, true}, {0, 3329, false}, {1, 3329, false},   {1, 4095, false},
      {255, 3329, false}, {256, 3330, false}, {767, 3329, false}, {767, 0, true},
  };
  const std::array<std::uint8_t, 32> m{};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "coefficient " << k.index << " = " << k.value);
    common::Bytes ek = c.public_key;
    set_coefficient(ek, k.index, k.value);
    EXPECT_EQ(encapsulation_key_is_valid(ek), k.valid);
    // Encapsulation must apply the modulus check itself, without relying on the caller to validate
    // the key first.
    auto result = encapsulate_with(ek, m);
    EXPECT_EQ(result.has_value(), k.valid);
    if (!k.valid) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "ml-kem-768: encapsulation key coefficient not below 3329");
    }
  }
  // The seed rho at the end of the key is not a coefficient and takes any value.
  common::Bytes ek = c.public_key;
  // Read as 12-bit values these bytes would be 4095 and fail, so the check has to stop where rho
  // begins, at byte 1152.
  std::fill(ek.end() - 32, ek.end(), 0xff);
  EXPECT_TRUE(encapsulation_key_is_valid(ek));
}

// The 2,400-byte key must carry H(ek) of its own ek; changes elsewhere are not detectable.
TEST(MlKem768, DecapsulationKeyHashCheck) {
  const KnownAnswer& c = first();
  struct Case {
    const char* what;
    std::size_t position;
    bool accepted;
  };
  // Layout of the expanded key: dk_pke in bytes 0 to 1151, ek in 1152 to 2335, H(ek) in 2336 to
  // 2367, z in 2368 to 2399. For the accepted rows only acceptance is checked, not the resulting
  // secret.
  const Case cases[] = {
      {"dk_pke", 0, true},          {"ek first byte", 1152, false}, {"ek rho", 2335, false},
      {"stored hash", 2336, false}, {"stored hash end", 2367, false}, {"z", 2399, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    common::Bytes dk = c.expanded_key;
    dk[k.position] ^= 0x01;
    auto result = decapsulate(dk, c.ciphertext);
    EXPECT_EQ(result.has_value(), k.accepted);
    if (!k.accepted) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "ml-kem-768: decapsulation key hash check failed");
    }
  }
}

}  // namespace
}  // namespace primitives::mlkem768
