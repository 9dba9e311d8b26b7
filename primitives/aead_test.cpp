/*
 * Checks both ciphers against fixed vectors in both directions, then checks that altered or cut
 * messages do not open. The vectors pin the exact output bytes, which a round trip alone could not
 * do, since a matching mistake in sealing and opening would cancel out. The tampering test starts
 * from one genuine message per algorithm and changes one input at a time.
 */
#include "primitives/aead.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"

namespace primitives {
namespace {

common::Bytes hex(std::string_view s) { return common::from_hex(s).value(); }

// Fields are hex strings except plaintext, which is held as bytes because one vector is given as
// text. Ciphertext and tag are kept apart and joined only for the comparison.
struct KnownAnswer {
  const char* name;
  AeadAlgorithm algorithm;
  const char* key;
  const char* nonce;
  const char* aad;
  common::Bytes plaintext;
  const char* ciphertext;
  const char* tag;
};

std::vector<KnownAnswer> known_answers() {
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // The empty vector has no ciphertext, so its sealed form is the tag alone, the shortest length
  // aead_open accepts.
  return {
      {"rfc8439 2.8.2", AeadAlgorithm::kChaCha20Poly1305,
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
       "50515253c0c1c2c3c4c5c6c7", common::Bytes(sunscreen.begin(), sunscreen.end()),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
       "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
       "d26586cec64b6116",
       "1ae10b594f09e26a7e902ecbd0600691"},
      {"gcm case 13 (empty)", AeadAlgorithm::kAes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", {}, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"gcm case 14", AeadAlgorithm::kAes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", common::Bytes(16, 0), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"gcm case 16", AeadAlgorithm::kAes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
           "f5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
       "93ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
}

TEST(Aead, KnownAnswersSealAndOpen) {
  for (const KnownAnswer& c : known_answers()) {
    SCOPED_TRACE(c.name);
    const common::Bytes key = hex(c.key), nonce = hex(c.nonce), aad = hex(c.aad);
    // A fixed-size span built from a pointer and a count requires the count to equal its extent
    // and does not look at the vector, so each key must decode to 32 bytes and each nonce to 12.
    // The spans only view key and nonce, which live until the end of the iteration.
    const AeadKey k(key.data(), kAeadKeySize);
    const AeadNonce n(nonce.data(), kAeadNonceSize);
    auto sealed = aead_seal(c.algorithm, k, n, aad, c.plaintext);
    // A failed ASSERT leaves the whole test, so the result is not dereferenced and later vectors
    // do not run; the trace names the vector.
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(common::to_hex(*sealed), std::string(c.ciphertext) + c.tag);
    auto opened = aead_open(c.algorithm, k, n, aad, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(common::Bytes(opened->span().begin(), opened->span().end()), c.plaintext);
  }
}

// Any change to the key, nonce, associated data, ciphertext or tag must be refused, with the same
// error and no plaintext.
TEST(Aead, TamperingIsRejected) {
  for (AeadAlgorithm algorithm : {AeadAlgorithm::kChaCha20Poly1305, AeadAlgorithm::kAes256Gcm}) {
    std::array<std::uint8_t, kAeadKeySize> key{};
    key[0] = 7;
    std::array<std::uint8_t, kAeadNonceSize> nonce{};
    nonce[11] = 9;
    const common::Bytes aad = {1, 2, 3};
    const common::Bytes plaintext(100, 0x61);
    // 100 bytes of text plus the tag make 116, so indices 0 to 99 are ciphertext and 100 to 115
    // are tag.
    const common::Bytes sealed = aead_seal(algorithm, key, nonce, aad, plaintext).value();

    struct Case {
      const char* name;
      std::size_t key_byte, nonce_byte, aad_byte, sealed_byte;  // SIZE_MAX: leave unchanged
    };
    constexpr std::size_t kKeep = SIZE_MAX;
    // Each case names one byte, at an end of its field: 31 is the last key byte, 2 the last byte
    // of associated data, 115 the last tag byte.
    const Case cases[] = {
        {"key", 31, kKeep, kKeep, kKeep},        {"nonce", kKeep, 0, kKeep, kKeep},
        {"aad", kKeep, kKeep, 2, kKeep},         {"ciphertext", kKeep, kKeep, kKeep, 0},
        {"tag", kKeep, kKeep, kKeep, 115},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Fresh copies keep a flip from carrying over into the next case; XOR with 1 is certain to
      // change the byte.
      auto k = key;
      auto n = nonce;
      common::Bytes a = aad, s = sealed;
      if (c.key_byte != kKeep) k[c.key_byte] ^= 1;
      if (c.nonce_byte != kKeep) n[c.nonce_byte] ^= 1;
      if (c.aad_byte != kKeep) a[c.aad_byte] ^= 1;
      if (c.sealed_byte != kKeep) s[c.sealed_byte] ^= 1;
      const auto opened = aead_open(algorithm, k, n, a, s);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), "aead: message authentication failed");
    }
    // Truncation: a short message is refused outright, a cut one fails authentication.
    const auto short_message = aead_open(algorithm, key, nonce, aad, common::ByteSpan(sealed).first(15));
    ASSERT_FALSE(short_message.has_value());
    EXPECT_EQ(short_message.error().message(), "aead: sealed message shorter than its tag");
    // 16 bytes pass the length check with an empty ciphertext; the first 16 ciphertext bytes are
    // then taken as the tag and do not match.
    EXPECT_FALSE(aead_open(algorithm, key, nonce, aad, common::ByteSpan(sealed).first(16)).has_value());
  }
}

}  // namespace
}  // namespace primitives
