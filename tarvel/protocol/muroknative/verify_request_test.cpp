/*
 * Checks both directions of the exchange with the proof library against bytes written out by hand,
 * and checks which artifact parts the public input hash depends on. Most inputs start as
 * ArtifactParts, are built into artifact bytes and come back through summary_of, so the real
 * summary parser takes part. The known-answer test fills a summary directly instead, which keeps
 * its expected digest independent of that parser.
 */
#include "tarvel/protocol/muroknative/verify_request.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"

namespace tarvel::muroknative {
namespace {

using namespace testing;

MurokArtifactSummary summary_of(const Bytes& artifact) {
  auto s = parse_murok_artifact_summary(artifact);
  // EXPECT is used because ASSERT can only return from a void function. A failed parse is recorded
  // and the test goes on with an empty summary.
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : MurokArtifactSummary{};
}

TEST(PublicInputHash, IgnoresCompactProofAndDigest) {
  ArtifactParts parts;
  const auto base = summary_of(parts.build());
  const Hash32 hash = murok_artifact_public_input_hash(base);
  EXPECT_EQ(hash, hash_murok_domain("tarvel:murok:cr5o-public-input-preimage:v1",
                                    build_murok_artifact_public_preimage(base)));

  ArtifactParts other_proof = parts;
  // The replacement keeps the original length, so only the content differs from the base artifact.
  other_proof.compact.assign(parts.compact.size(), 0x01);
  ArtifactParts other_digest = parts;
  other_digest.digest.assign(32, 0x02);
  ArtifactParts other_extra = parts;
  other_extra.extra.assign(parts.extra.size(), 0x03);
  for (const auto* changed : {&other_proof, &other_digest}) {
    const auto s = summary_of(changed->build());
    EXPECT_EQ(build_murok_artifact_public_preimage(s), build_murok_artifact_public_preimage(base));
    EXPECT_EQ(murok_artifact_public_input_hash(s), hash);
  }
  // The counter-check: extra public data does belong to the preimage, so changing it must change
  // the hash.
  EXPECT_NE(murok_artifact_public_input_hash(summary_of(other_extra.build())), hash);
}

// Computed by Python's hashlib over the fields written by hand (key, length, payload, in the order
// 1, 10, 11, 20, 20, 21, 32, 41, 51; the empty field 40 left out): pins the preimage's layout and
// domain, which the hash reads span by span. A 200-byte ring takes a two-byte length.
TEST(PublicInputHash, KnownAnswer) {
  MurokArtifactSummary s;
  s.header_raw = {0x08, 0x01};
  s.input_rings_raw = {Bytes(200, 0xa1)};
  s.linking_tags_raw = {Bytes{'t', 'a', 'g'}};
  s.outputs_raw = {Bytes{'o', 'u', 't', '0'}, Bytes{'o', 'u', 't', '1'}};
  s.fee_block_raw = {'f', 'e', 'e'};
  s.native_proof.resize(300);
  // The pattern repeats after 251 bytes, not 256, so data shifted by a 256-byte block would not
  // look the same: byte 256 is 5 while byte 0 is 0.
  for (std::size_t i = 0; i < s.native_proof.size(); ++i) s.native_proof[i] = std::uint8_t(i % 251);
  s.action_commitment = Bytes(32, 0x41);
  s.size_profile_raw = {0x08, 0x02};
  // The compact proof and the digest are filled although the preimage leaves them out; if either
  // slipped in, the size and the hash would change.
  s.compact_proof = {'n', 'o', 't', ' ', 'h', 'a', 's', 'h', 'e', 'd'};
  s.artifact_digest.fill(0x77);
  // Keys from field 16 up take two bytes. The sum is header 4, ring 203, tag 5, outputs 7 + 7, fee
  // block 6, native proof 304, action commitment 35 and size profile 5.
  EXPECT_EQ(build_murok_artifact_public_preimage(s).size(), 576u);
  EXPECT_EQ(common::to_hex(murok_artifact_public_input_hash(s)),
            "d32697faf22410b3d6d81017e1f294f61acba7a140198711604df69adc704d91");
}

TEST(VerifyRequest, FieldsAndOrder) {
  ArtifactParts parts;
  const Bytes artifact = parts.build();
  const auto s = summary_of(artifact);
  const Bytes request = build_murok_verify_transfer_request(artifact, {}, s);
  Message want;
  // With default parts and no context, only version, parameter set and artifact are expected; the
  // unset optional fields must leave no bytes behind.
  want.varint(1, 1).varint(3, 19).bytes(10, artifact);
  EXPECT_EQ(request, want.take());
  ASSERT_GE(request.size(), 4u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 4), (Bytes{0x08, 0x01, 0x18, 0x13}));

  ArtifactParts full = parts;
  full.header_bytes = header({.network_id = 5, .crs_id_fill = 0x77, .value5 = 300});
  const Bytes full_artifact = full.build();
  const Bytes context{1, 2, 3};
  const Bytes full_request = build_murok_verify_transfer_request(full_artifact, context, summary_of(full_artifact));
  Message want_full;
  want_full.varint(1, 1).varint(2, 5).varint(3, 19);
  // The first 22 is the key 4 * 8 + 2 and the second is the length 34, which covers the inner key
  // 0A, the inner length 20 and the 32 id bytes.
  want_full.raw(Bytes{0x22, 0x22, 0x0A, 0x20}).raw(Bytes(32, 0x77));
  // A0 01 is the key of field 20 and AC 02 the value 300. AA 01 is 21 * 8 + 2 = 170, followed by
  // the length 3.
  want_full.bytes(10, full_artifact).raw(Bytes{0xA0, 0x01, 0xAC, 0x02}).raw(Bytes{0xAA, 0x01, 0x03, 1, 2, 3});
  EXPECT_EQ(full_request, want_full.take());
}

TEST(VerifyRequest, BytesValueWrapper) {
  EXPECT_EQ(proto_bytes_value(Bytes{9, 8}), (Bytes{0x0A, 0x02, 9, 8}));
  // Empty data still yields a field, with length 0.
  EXPECT_EQ(proto_bytes_value({}), (Bytes{0x0A, 0x00}));
}

// An empty response parses without error but reads as status 0 and not valid. In the row with
// wrong wire types, field 1 as bytes gives status 0, field 2 as a varint gives no text, and a flag
// of 2 counts as true. The long varint is 2^32 + 1, of which the low 32 bits leave 1.
TEST(VerifyResponse, Table) {
  const struct {
    Bytes in;
    std::uint32_t status;
    bool valid;
    std::string message;
  } cases[] = {
      {{0x08, 0x01, 0x18, 0x01}, 1, true, ""},
      {{0x08, 0x01}, 1, false, ""},
      {{}, 0, false, ""},
      {{0x08, 0x0F, 0x12, 0x03, 'b', 'a', 'd', 0x18, 0x00}, 15, false, "bad"},
      {{0x08, 0x01, 0x08, 0x0A}, 10, false, ""},                          // last status counts
      {{0x0A, 0x01, 0x05, 0x10, 0x07, 0x18, 0x02}, 0, true, ""},           // wrong wire types read as empty
      {{0x08, 0x81, 0x80, 0x80, 0x80, 0x10, 0x28, 0x05}, 1, false, ""},    // low 32 bits; field 5 skipped
  };
  for (const auto& c : cases) {
    auto got = parse_murok_verify_transfer_response(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->valid, c.valid);
    EXPECT_EQ(got->message, c.message);
  }
  // A key with no value after it is an error of the field reader, and the parser must pass it on
  // unchanged.
  auto bad = parse_murok_verify_transfer_response(Bytes{0x08});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad protobuf varint");
}

}  // namespace
}  // namespace tarvel::muroknative
