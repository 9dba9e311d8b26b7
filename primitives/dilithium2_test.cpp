/*
 * Tests key generation, signing and verification through their public functions, first against
 * stored vectors and then with damaged keys and signatures that must be refused. Valid data comes
 * from two places: load_cases builds its list from the vector file on each call, and
 * signed_message makes one key pair and signature on first use. Tests that damage the shared pair
 * work on copies, so they do not depend on order. The damage is applied at byte offsets written
 * out here, so a change to an encoding must be carried over to those numbers.
 */
#include "primitives/dilithium2.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "primitives/keccak.h"
#include "primitives/test_vectors.h"

namespace primitives::dilithium2 {
namespace {

using testing::hex_field;

// Hands out a fixed byte string and records every request, so a test can see exactly what key
// generation read.
class ScriptedSource : public common::RandomSource {
 public:
  explicit ScriptedSource(common::Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    // Recorded before any byte is copied, so the request is on record even if the script runs out;
    // the bounds-checked at() then stops the read instead of inventing bytes.
    requests.push_back(out.size());
    for (std::uint8_t& b : out) b = bytes_.at(next_++);
  }
  std::vector<std::size_t> requests;

 private:
  common::Bytes bytes_;
  // Carries on across calls, so split requests would still read the script in sequence and only
  // the list of requests would tell them apart.
  std::size_t next_ = 0;
};

// Keys, signatures and spans have different types; copying them into one byte container lets
// EXPECT_EQ compare contents, which std::span does not offer.
common::Bytes bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

struct Case {
  common::Bytes seed, public_key, secret_key, message, signature, tampered;
  // The expected verdict for the tampered signature is read from the vectors, not assumed to be
  // false.
  bool tampered_verifies;
};

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  auto vectors = testing::load_vectors("dilithium2.json");
  for (const auto& c : vectors.at("cases").as_array()) {
    // Aggregate initialisation goes by position, and the six byte fields share one type, so this
    // order must follow the declaration in Case; a swap would still compile.
    cases.push_back({hex_field(c, "seed"), hex_field(c, "public_key"), hex_field(c, "secret_key"),
                     hex_field(c, "message"), hex_field(c, "signature"), hex_field(c, "tampered_signature"),
                     c.at("tampered_verifies").as_bool()});
  }
  return cases;
}

constexpr std::string_view kMessage = "thirty-two byte message digest!!";

// A key pair and its signature of kMessage, made once for the tests that damage a valid signature.
struct SignedMessage {
  KeyPair pair;
  Signature signature;
};

const SignedMessage& signed_message() {
  // Initialised on the first call and shared by const reference afterwards, so a test copies the
  // signature or key before changing it.
  static const SignedMessage signed_once = [] {
    std::array<std::uint8_t, kSeedBytes> seed{};
    // The seed and message fix the signature, and NonCanonicalHintsAreRefused needs one with two
    // hints in some polynomial and a free slot. Another seed may not provide that.
    seed[0] = 7;
    KeyPair pair = keypair_from_seed(seed);
    Signature signature = *sign(pair.secret_key.span(), common::as_bytes(kMessage));
    return SignedMessage{std::move(pair), signature};
  }();
  return signed_once;
}

TEST(Dilithium2, KnownAnswers) {
  const auto cases = load_cases();
  // Without a count, an empty or shortened vector file would let the loop pass while checking
  // little or nothing.
  ASSERT_EQ(cases.size(), 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(common::to_hex(c.seed));
    // Must come before the fixed-size span below, whose construction from a range of another
    // length is undefined.
    ASSERT_EQ(c.seed.size(), kSeedBytes);

    const KeyPair pair = keypair_from_seed(std::span<const std::uint8_t, kSeedBytes>(c.seed));
    EXPECT_EQ(bytes_of(pair.public_key), c.public_key);
    EXPECT_EQ(bytes_of(pair.secret_key.span()), c.secret_key);

    auto derived = public_key_from_secret(c.secret_key);
    ASSERT_TRUE(derived.has_value()) << derived.error().message();
    EXPECT_EQ(bytes_of(*derived), c.public_key);

    auto signature = sign(c.secret_key, c.message);
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    // Byte equality can be demanded because signing is deterministic: the same key and message
    // give the same signature.
    EXPECT_EQ(bytes_of(*signature), c.signature);

    EXPECT_TRUE(verify(c.public_key, c.message, c.signature));
    EXPECT_EQ(verify(c.public_key, c.message, c.tampered), c.tampered_verifies);
  }
}

TEST(Dilithium2, GenerateReadsExactlyTheSeedOnce) {
  const Case c = load_cases().at(0);
  common::Bytes stream = c.seed;
  stream.resize(stream.size() + 64, 0xee);  // more than enough: over-reading must show up
  ScriptedSource source(stream);

  const KeyPair pair = generate_keypair(source);
  // One request of the full seed length is the only accepted pattern; two halves would fail
  // although they read the same bytes.
  EXPECT_EQ(source.requests, std::vector<std::size_t>{kSeedBytes});
  EXPECT_EQ(bytes_of(pair.public_key), c.public_key);
  EXPECT_EQ(bytes_of(pair.secret_key.span()), c.secret_key);
}

TEST(Dilithium2, SigningIsDeterministicAndMessageBound) {
  const Case c = load_cases().at(1);
  // Covers the empty message, the vector's own and one of 1000 bytes.
  std::vector<common::Bytes> messages = {{}, c.message, common::Bytes(1000, 0x5a)};
  for (const auto& message : messages) {
    SCOPED_TRACE(message.size());
    auto first = sign(c.secret_key, message);
    auto second = sign(c.secret_key, message);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_TRUE(verify(c.public_key, message, *first));
    common::Bytes other = message;
    // A single trailing zero is the change most easily lost to padding. For the empty message it
    // compares no bytes with one zero byte.
    other.push_back(0);
    EXPECT_FALSE(verify(c.public_key, other, *first));
  }
}

TEST(Dilithium2, SignatureDoesNotVerifyUnderAnotherKey) {
  const auto cases = load_cases();
  // The message and signature belong together in case 0, so the key is the only thing left to
  // cause the refusal.
  EXPECT_FALSE(verify(cases.at(1).public_key, cases.at(0).message, cases.at(0).signature));
}

TEST(Dilithium2, WrongLengthsAreRefused) {
  const auto& [pair, signature] = signed_message();
  const common::Bytes pk = bytes_of(pair.public_key);
  const common::Bytes sig = bytes_of(signature);
  // Shows that the undamaged inputs verify; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(verify(pk, common::as_bytes(kMessage), sig));
  struct Lengths {
    std::size_t public_key, signature;
  };
  // Each input is tried one byte short, one byte long and empty while the other keeps its proper
  // length.
  for (Lengths lengths : {Lengths{kPublicKeyBytes - 1, kSignatureBytes}, Lengths{kPublicKeyBytes + 1, kSignatureBytes},
                          Lengths{0, kSignatureBytes}, Lengths{kPublicKeyBytes, kSignatureBytes - 1},
                          Lengths{kPublicKeyBytes, kSignatureBytes + 1}, Lengths{kPublicKeyBytes, 0}}) {
    SCOPED_TRACE(std::to_string(lengths.public_key) + "/" + std::to_string(lengths.signature));
    common::Bytes key = pk, s = sig;
    key.resize(lengths.public_key);
    s.resize(lengths.signature);
    EXPECT_FALSE(verify(key, common::as_bytes(kMessage), s));
  }
}

// Each case rewrites the hint section (omega position bytes, then the running count after each of
// the four polynomials). Several keep the decoded hint unchanged, so only the encoding checks
// can refuse them: accepting them would let anyone re-encode a valid signature.
TEST(Dilithium2, NonCanonicalHintsAreRefused) {
  // The section closes the signature: 80 position bytes and 4 counts, so it starts 84 bytes before
  // the end.
  constexpr std::size_t kOmega = 80, kHintStart = kSignatureBytes - kOmega - 4;
  const auto& [pair, signature] = signed_message();
  const std::uint8_t* hint = signature.data() + kHintStart;
  // The last running count is the number of slots in use, which makes hint[total] the first unused
  // one.
  const std::size_t total = hint[kOmega + 3];
  std::size_t first_poly = 0;  // a polynomial with at least two hint positions
  // Counts are cumulative, so a polynomial's own number is the difference from the count before
  // it. Counts 1, 2, 6, 9 mean 1, 1, 4 and 3 hints, so the search stops at polynomial 2 and start
  // becomes 2.
  while (first_poly < 4 && hint[kOmega + first_poly] - (first_poly ? hint[kOmega + first_poly - 1] : 0) < 2)
    ++first_poly;
  ASSERT_LT(first_poly, 4u) << "the fixture signature needs a polynomial with two hints";
  // The unused-slot cases and the inserted copy both need at least one free slot.
  ASSERT_LT(total, kOmega);
  const std::size_t start = first_poly ? hint[kOmega + first_poly - 1] : 0;

  struct Damage {
    const char* name;
    void (*apply)(std::uint8_t* hint, std::size_t start, std::size_t total, std::size_t poly);
  };
  // In the last case the first count becomes total + 1 while the final count is still total, so
  // the sequence has to fall somewhere. As total is below 80, the new count does not exceed omega,
  // and that limit alone would not catch it.
  const Damage damages[] = {
      {"non-zero unused slot", [](std::uint8_t* h, std::size_t, std::size_t t, std::size_t) { h[t] = 1; }},
      {"last unused slot set", [](std::uint8_t* h, std::size_t, std::size_t, std::size_t) { h[kOmega - 1] = 0xff; }},
      {"positions swapped",
       [](std::uint8_t* h, std::size_t s, std::size_t, std::size_t) { std::swap(h[s], h[s + 1]); }},
      {"position repeated",
       [](std::uint8_t* h, std::size_t s, std::size_t t, std::size_t p) {
         // Insert a copy of the first position of the polynomial and shift the rest up by one.
         std::copy_backward(h + s, h + t, h + t + 1);
         // The counts are cumulative, so this polynomial and each later one gain one. Positions 5,
         // 9 become 5, 5, 9, which mark the same coefficients.
         for (std::size_t i = p; i < 4; ++i) ++h[kOmega + i];
       }},
      {"count above omega", [](std::uint8_t* h, std::size_t, std::size_t, std::size_t) { h[kOmega + 3] = kOmega + 1; }},
      {"count decreasing", [](std::uint8_t* h, std::size_t, std::size_t t, std::size_t) { h[kOmega] = std::uint8_t(t + 1); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Signature damaged = signature;
    damage.apply(damaged.data() + kHintStart, start, total, first_poly);
    // Separates damage that changed nothing from damage that was wrongly accepted.
    ASSERT_NE(damaged, signature);
    EXPECT_FALSE(verify(pair.public_key, common::as_bytes(kMessage), damaged));
  }
}

// Arbitrary bytes of the right length, in place of the signature or of the key.
TEST(Dilithium2, GarbageIsRefused) {
  const auto& [pair, signature] = signed_message();
  common::Bytes stream(kSignatureBytes);
  shake128(common::as_bytes("garbage"), stream);
  for (const common::Bytes& garbage : {common::Bytes(kSignatureBytes, 0x00), common::Bytes(kSignatureBytes, 0xff), stream}) {
    SCOPED_TRACE(common::to_hex(common::ByteSpan(garbage).first(4)));
    EXPECT_FALSE(verify(pair.public_key, common::as_bytes(kMessage), garbage));
    // The same garbage, cut to the length of a public key, is paired with the valid signature, so
    // the length check cannot be what refuses it.
    EXPECT_FALSE(verify(common::ByteSpan(garbage).first(kPublicKeyBytes), common::as_bytes(kMessage), signature));
  }
}

TEST(Dilithium2, OversizedResponseIsRefused) {
  // z coefficient 0 set to gamma1 (field value 0): outside the bound gamma1 - beta.
  const auto& [pair, signature] = signed_message();
  Signature damaged = signature;
  // z follows the 32-byte challenge in 18-bit fields. Coefficient 0 takes bytes 32 and 33 and the
  // low two bits of byte 34; the mask 0xfc clears those two and keeps the six bits of coefficient
  // 1.
  damaged[32] = 0;
  damaged[33] = 0;
  damaged[34] &= 0xfc;
  EXPECT_FALSE(verify(pair.public_key, common::as_bytes(kMessage), damaged));
}

TEST(Dilithium2, MalformedSecretKeysGiveClearErrors) {
  const common::Bytes good = bytes_of(signed_message().pair.secret_key.span());
  // s1 starts after three 32-byte fields. Eight polynomials of 256 three-bit values, 96 bytes
  // each, come before t0, which puts it at 864.
  constexpr std::size_t kS1 = 96, kT0 = 96 + 8 * 96;
  struct Mutation {
    const char* name;
    std::size_t size;   // resize to this
    std::size_t index;  // then byte `index` becomes (byte | set) ^ flip
    std::uint8_t set, flip;
    // Two expectations per row, because signing accepts a changed t0 or tr while
    // public_key_from_secret reports the mismatch.
    const char* sign_error;       // nullptr: signing succeeds
    const char* public_error;
  };
  const Mutation mutations[] = {
      {"one byte short", kSecretKeyBytes - 1, 0, 0, 0, "bad dilithium2 private key size", "bad dilithium2 private key size"},
      {"one byte long", kSecretKeyBytes + 1, 0, 0, 0, "bad dilithium2 private key size", "bad dilithium2 private key size"},
      {"empty", 0, 0, 0, 0, "bad dilithium2 private key size", "bad dilithium2 private key size"},
      // The first 3-bit s1 field becomes 7, i.e. eta - 7 = -5.
      {"s1 field out of range", kSecretKeyBytes, kS1, 0x07, 0, "malformed dilithium2 private key",
       "malformed dilithium2 private key"},
      {"t0 changed", kSecretKeyBytes, kT0 + 5, 0, 0x10, nullptr, "inconsistent dilithium2 private key"},
      {"tr changed", kSecretKeyBytes, 64, 0, 0x01, nullptr, "inconsistent dilithium2 private key"},
  };
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(m.name);
    common::Bytes key = good;
    key.resize(m.size);
    // The OR forces the s1 field to 7 whatever it held, and the XOR guarantees a changed bit. The
    // size rows use 0 for both and leave the byte as it is; the index test skips the empty key.
    if (m.index < key.size()) key[m.index] = std::uint8_t((key[m.index] | m.set) ^ m.flip);
    auto signature = sign(key, common::as_bytes(kMessage));
    if (m.sign_error == nullptr) {
      // Only the presence of a signature is checked here, not whether it verifies.
      EXPECT_TRUE(signature.has_value());
    } else {
      ASSERT_FALSE(signature.has_value());
      EXPECT_EQ(signature.error().message(), m.sign_error);
    }
    auto public_key = public_key_from_secret(key);
    // Every row must fail here, so public_error is set in all of them and needs no null case.
    ASSERT_FALSE(public_key.has_value());
    EXPECT_EQ(public_key.error().message(), m.public_error);
  }
}

}  // namespace
}  // namespace primitives::dilithium2
