/*
 * Pins the witness byte formats: seed expansion against stored hashes, the envelope by round trip
 * and refusal, and the destination binding by its exact header bytes and total size. The stored
 * hashes catch a change in label, hash order or coefficient mapping that a round trip would miss.
 * Sizes are worked out by hand in the expectations, so a layout change has to be made here as
 * well.
 */
#include "tarvel/wallet/codec/witness.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "primitives/digest.h"
#include "tarvel/wallet/codec/proto.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

std::string sha256_hex(common::ByteSpan data) { return common::to_hex(primitives::sha256(data)); }

TEST(WalletWitness, SeedExpansionKnownAnswers) {
  const auto& vector = testing::wallet_vectors().at("seed_expansion").as_object();
  const auto seed = *common::from_hex(testing::text_of(vector.at("seed")));
  const auto poly = encode_encoded_poly_from_seed(seed, 1);
  ASSERT_EQ(poly.size(), kEncodedPolyBytes);
  // 08 01 is domain 1, and 12 80 08 opens field 2 with a length of 1024.
  EXPECT_EQ(common::to_hex(common::ByteSpan(poly).first(5)), "0801128008");
  EXPECT_EQ(sha256_hex(poly), testing::text_of(vector.at("poly_sha256")));
  // Starts past the 5 header bytes; the remaining 1024 bytes are read as 256 coefficients of 4
  // bytes.
  for (std::size_t i = 5; i < poly.size(); i += 4) {
    const std::uint32_t c = common::load_le32(poly.data() + i);
    EXPECT_TRUE(c == 0 || c == 1 || c == kQMinusOne) << c;
  }

  const auto vec = encode_encoded_poly_vec2_from_seed(seed);
  ASSERT_EQ(vec.size(), kEncodedPolyVec2Bytes);
  EXPECT_EQ(sha256_hex(vec), testing::text_of(vector.at("vec2_sha256")));
  // The same seed must give the same secret again, since the expansion draws no randomness.
  EXPECT_EQ(encode_encoded_poly_vec2_from_seed(seed), vec);
  auto fields = parse_proto_fields(vec);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 2u);
  // Both polynomials share the seed and domain 1, so only the index byte appended to the seed sets
  // them apart.
  EXPECT_NE((*fields)[0].bytes, (*fields)[1].bytes);
}

TEST(WalletWitness, EnvelopeRoundTripAndFirstWins) {
  testing::CountingRandom random;
  const MurokV3Witness witness = new_murok_v3_witness(random);
  ASSERT_EQ(witness.spend_secret.size(), kEncodedPolyVec2Bytes);
  EXPECT_EQ(witness.same_witness_seed[0], 32);  // bytes 32..63 of the draw
  EXPECT_EQ(witness.masking_seed[0], 64);
  const auto envelope =
      encode_murok_v3_witness_envelope(witness.spend_secret, witness.same_witness_seed, witness.masking_seed);
  // 30 header bytes, 2064 of spend secret and two seeds of 32 make 2158.
  ASSERT_EQ(envelope.size(), 2158u);
  // The length 2064 is 0x0810, stored low byte first.
  EXPECT_EQ(common::to_hex(common::ByteSpan(envelope).subspan(26, 4)), "10080000");

  const auto other = encode_murok_v3_witness_envelope(common::Bytes(5, 1), common::Bytes(32, 2), common::Bytes(32, 3));
  // Three filler bytes put the first envelope at offset 3, which checks that the offsets are
  // counted from the magic and not from the start of the input. The short secret of five ones
  // tells the first envelope from the second.
  common::Bytes both(3, 0xEE);
  both.insert(both.end(), other.begin(), other.end());
  both.insert(both.end(), envelope.begin(), envelope.end());
  auto decoded = decode_murok_v3_witness_envelope(both);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ((*decoded)->spend_secret, common::WipedBytes(5, 1));
  EXPECT_EQ((*decoded)->masking_seed, common::WipedBytes(32, 3));

  auto alone = decode_murok_v3_witness_envelope(envelope);
  ASSERT_TRUE(alone.has_value() && alone->has_value());
  EXPECT_EQ((*alone)->spend_secret, witness.spend_secret);
  EXPECT_EQ((*alone)->same_witness_seed, witness.same_witness_seed);
}

TEST(WalletWitness, EnvelopeRefusals) {
  const auto envelope = encode_murok_v3_witness_envelope(common::Bytes(10, 1), common::Bytes(32, 2), common::Bytes(32, 3));
  common::Bytes zero_length(envelope.begin(), envelope.end());
  // The length 10 fits in its lowest byte, so clearing offset 26 makes the whole field zero.
  zero_length[26] = 0;
  common::Bytes extra(envelope.begin(), envelope.end());
  extra.push_back(9);
  struct Case {
    common::Bytes input;
    int outcome;  // 0 not found, 1 found, 2 error
  };
  // The full envelope is 30 + 10 + 64 = 104 bytes. Cut to 29 it still holds the whole magic but
  // only part of the length, which is an error. Cut to 25 the magic itself is incomplete, which
  // counts as not found.
  const Case cases[] = {
      {common::Bytes(envelope.begin(), envelope.end() - 1), 2},  // 63 bytes after the secret
      {zero_length, 2},
      {common::Bytes(envelope.begin(), envelope.begin() + 29), 2},
      {extra, 1},
      {common::Bytes(envelope.begin(), envelope.begin() + 25), 0},
      {common::Bytes(100, 'T'), 0},
  };
  for (const Case& c : cases) {
    auto decoded = decode_murok_v3_witness_envelope(c.input);
    if (c.outcome == 2) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), "bad murok v3 witness envelope");
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->has_value(), c.outcome == 1);
    }
  }
}

TEST(WalletWitness, DestinationBindingIsKeyMessageThenEnvelope) {
  const common::Bytes key(1184, 0x4B);
  const auto binding = build_murok_v3_destination_binding(key, common::Bytes{0xAA}, common::Bytes(4, 1),
                                                          common::Bytes(32, 2), common::Bytes(32, 3));
  // {2: 2} {10: 1184 bytes} {11: 768}
  EXPECT_EQ(common::to_hex(common::ByteSpan(binding).first(5)), "1002" "52a009");
  // Tag and value of field 2, tag and two-byte length of the key, the key, then tag and two-byte
  // value of field 11: 1192 bytes in all.
  const std::size_t key_message = 2 + 3 + 1184 + 3;
  EXPECT_EQ(common::to_hex(common::ByteSpan(binding).subspan(key_message - 3, 3)), "588006");
  // 94 is the envelope without its secret: 30 header bytes and two 32-byte seeds. The 4 is the
  // secret and the 1 the trailing byte, which must come last.
  EXPECT_EQ(binding.size(), key_message + 94 + 4 + 1);
  EXPECT_EQ(binding.back(), 0xAA);
}

}  // namespace
}  // namespace tarvel::wallet
