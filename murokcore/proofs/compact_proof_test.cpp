/*
 * Tests the digest framing, the building and checking of compact proofs, the container format and
 * the per-asset balance that the witness commitment hashes. Several tests write the expected
 * framing out by hand and hash it with BLAKE3 directly, so a changed label, width or field order
 * shows up as a mismatch. The proof tests start from one small preimage and one balanced request,
 * then alter a single aspect and look at which parts of the proof move. The container tests work
 * on raw bytes around the size limits and on generated input.
 */
#include "murokcore/proofs/compact_proof.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "primitives/blake3.h"

namespace murok::proofs {
namespace {

using common::Bytes;
using common::ByteSpan;
using common::ByteWriter;
using common::testing::error_of;

// Written out again because the library's constant is private to its source file; the two must
// stay identical for the hand-framed digests to match.
constexpr std::string_view kDomain = "Murok-NativeLattice-CompactProofV1-2026-04-30";

AssetId asset(std::uint8_t tag) {
  AssetId id{};
  id.fill(tag);
  return id;
}

// A balanced request: 100 in, 95 out and a fee of 5 leave a delta of 0. Both the plain amount
// lists and the records are filled, because the witness commitment takes its counts from the lists
// and its per-asset deltas from the records.
TransferProofRequestView sample_request() {
  TransferProofRequestView r;
  r.network_id = 7;
  r.parameter_set = 19;
  r.statement_word = 99;
  r.fee = 5;
  r.asset_id = asset(1);
  r.input_amounts = {100};
  r.output_amounts = {95};
  TransferInputRecord in;
  in.asset_id = asset(1);
  in.amount = 100;
  in.real_index = 3;
  in.spend_secret.assign({1, 2, 3});
  r.inputs.push_back(std::move(in));
  r.outputs.push_back(TransferOutputRecord{.asset_id = asset(1), .amount = 95, .destination_bytes = Bytes{9, 9}});
  return r;
}

// The code under test hashes these bytes without parsing them, so their content carries no meaning
// here.
const Bytes kPreimage = {0x0a, 0x03, 'a', 'b', 'c'};

TEST(Digest, EmptyLabelAndNoPartsStillHashTheFraming) {
  ByteWriter bytes;
  // 5 is the length of the word "label" and 0 that of the empty label. With no parts, nothing
  // follows.
  bytes.text(kDomain).u64le(5).text("label").u64le(0);
  EXPECT_EQ(digest32("", {}), primitives::blake3(bytes.view()));
}

TEST(Digest, PartsCarryTheirIndexAndLength) {
  ByteWriter bytes;
  bytes.text(kDomain).u64le(5).text("label").u64le(2).text("ab");
  // The leading 8 is the width of the index, not a length of the part. The empty part still takes
  // index 0, so "xyz" is hashed under index 1.
  bytes.u64le(8).u64le(0).u64le(0);                  // an empty part
  bytes.u64le(8).u64le(1).u64le(3).text("xyz");
  EXPECT_EQ(digest32("ab", {ByteSpan{}, common::as_bytes("xyz")}), primitives::blake3(bytes.view()));
}

TEST(ArtifactDigest, OrderOfItsPartsMatters) {
  // Three bytes are no valid container, but the artifact digest hashes its second part without
  // parsing it.
  const Bytes proof = {1, 2, 3};
  EXPECT_NE(artifact_digest(kPreimage, proof), artifact_digest(proof, kPreimage));
}

TEST(ArtifactDigest, VerifyAcceptsOnlyTheExact32Bytes) {
  const Bytes proof = {1, 2, 3};
  const Digest digest = artifact_digest(kPreimage, proof);
  EXPECT_EQ(verify_artifact_digest(kPreimage, proof, digest), MUROK_OK);
  // The first 32 bytes are the right digest, so only the length can make this fail. The 31-byte
  // prefix below tests the same from the other side.
  Bytes longer(digest.begin(), digest.end());
  longer.push_back(0);
  EXPECT_EQ(verify_artifact_digest(kPreimage, proof, longer), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(verify_artifact_digest(kPreimage, proof, ByteSpan(digest).first(31)), MUROK_MP_ERR_INVALID_PROOF);
  Digest flipped = digest;
  flipped[0] ^= 1;
  EXPECT_EQ(verify_artifact_digest(kPreimage, proof, flipped), MUROK_MP_ERR_INVALID_PROOF);
}

// A known answer from an independent implementation: pins the artifact-digest label and framing.
TEST(ArtifactDigest, KnownAnswer) {
  // Bytes 0 to 99. The piecewise test below uses the same input and must reach the same hex value.
  Bytes preimage(100);
  for (std::size_t i = 0; i < preimage.size(); ++i) preimage[i] = std::uint8_t(i);
  const Digest digest = artifact_digest(preimage, common::as_bytes("ab"));
  EXPECT_EQ(common::to_hex(digest), "28f73ef2ab4adf8bf3b3cd33fa28d0f9fa35cfbec44c8795939f7f0d9c0a05c7");
}

// A preimage handed over in pieces (an empty one among them) is hashed as the joined bytes.
TEST(ArtifactDigest, PreimageInPiecesIsThePreimage) {
  Bytes preimage(100);
  for (std::size_t i = 0; i < preimage.size(); ++i) preimage[i] = std::uint8_t(i);
  // The pieces are 1, 0, 63 and 36 bytes, which add up to the declared 100. The lambda refers to
  // `preimage`, which therefore has to stay alive and unchanged while `pieces` is used.
  const PreimagePieces pieces{preimage.size(), [&](const std::function<void(ByteSpan)>& piece) {
                                const ByteSpan all(preimage);
                                piece(all.first(1));
                                piece({});
                                piece(all.subspan(1, 63));
                                piece(all.subspan(64));
                              }};
  EXPECT_EQ(common::to_hex(artifact_digest(pieces, common::as_bytes("ab"))),
            "28f73ef2ab4adf8bf3b3cd33fa28d0f9fa35cfbec44c8795939f7f0d9c0a05c7");
  // Built from the joined bytes and then checked through the pieces, so the two forms have to
  // agree on the bindings as well as on the artifact digest.
  const Bytes proof = build_compact_proof_for_artifact(preimage, sample_request()).value();
  EXPECT_EQ(verify_compact_proof_public_binding(pieces, proof), MUROK_OK);
  EXPECT_EQ(verify_artifact_digest(pieces, proof, artifact_digest(preimage, proof)), MUROK_OK);
}

TEST(CompactProof, BuildsA144ByteContainerThatBindsThePreimage) {
  auto built = build_compact_proof_for_artifact(kPreimage, sample_request());
  ASSERT_TRUE(built.has_value());
  // A 48-byte header plus three 32-byte sections.
  ASSERT_EQ(built->size(), 144u);
  EXPECT_EQ(verify_compact_proof_public_binding(kPreimage, *built), MUROK_OK);
  // Only the last preimage byte differs. The container still parses, so the failure comes from the
  // bindings and not from a parse code.
  EXPECT_EQ(verify_compact_proof_public_binding(Bytes{0x0a, 0x03, 'a', 'b', 'd'}, *built), MUROK_MP_ERR_INVALID_PROOF);

  auto parsed = *deserialize_compact_proof(*built);
  // Recomputes the chain by hand: the preimage gives p, and each section is a digest of p under
  // its own label, not of the preimage itself.
  const Digest p = digest32("native-lattice.public-statement", {kPreimage});
  const Digest b1 = digest32("native-lattice.public-commitment-binding", {p});
  const Digest b2 = digest32("native-lattice.response-binding", {p});
  const Digest b3 = digest32("native-lattice.range-carry-conservation-binding", {p});
  EXPECT_EQ(parsed.public_commitment_binding, Bytes(b1.begin(), b1.end()));
  EXPECT_EQ(parsed.response_binding, Bytes(b2.begin(), b2.end()));
  EXPECT_EQ(parsed.range_carry_binding, Bytes(b3.begin(), b3.end()));
}

// The challenge seed recomputed from the witness commitment W written out byte by byte: statement
// words, counts, effective fee, per-asset deltas, then every input and output record.
TEST(CompactProof, SeedCommitsToTheWitnessInItsFraming) {
  TransferProofRequestView r = sample_request();
  r.fee_block_fee = 4;  // the effective fee; field 21 (5) is then ignored
  // The hashed input count comes from this list, so it grows along with the second record and
  // becomes 2.
  r.input_amounts.push_back(1);
  TransferInputRecord second;
  second.asset_id = asset(2);
  second.amount = 1;
  second.note_commitment = Bytes{0xc0, 0xc1};
  r.inputs.push_back(std::move(second));  // no real index, no spend secret

  ByteWriter w;
  // Domain and label follow each other without lengths, unlike in digest32.
  w.text(kDomain).text("native-lattice.private-witness-commitment");
  // Network 7, parameter set 19, statement word 99, then two input amounts, one output amount and
  // the effective fee of 4.
  w.u32le(7).u32le(19).u64le(99).u64le(2).u64le(1).u64le(4);
  // Each delta takes 16 bytes, low word first, so +1 is the word 1 followed by the word 0.
  w.bytes(asset(1)).u64le(1).u64le(0);                      // 100 - 95 - fee 4 = +1
  w.bytes(asset(2)).u64le(1).u64le(0);                      // +1
  w.bytes(asset(1)).u64le(100).u32le(3);                    // first input, real index 3
  w.u64le(20).text("spend-secret-binding").u64le(3).bytes(Bytes{1, 2, 3});
  w.bytes(asset(2)).u64le(1).u32le(0xFFFFFFFF);             // second input, no real index
  w.u64le(21).text("input-note-commitment").u64le(2).bytes(Bytes{0xc0, 0xc1});
  // An empty spend secret is still framed, with length 0. The first input, by contrast, has no
  // note commitment and therefore no such group at all.
  w.u64le(20).text("spend-secret-binding").u64le(0);
  w.bytes(asset(1)).u64le(95).u64le(19).text("destination-binding").u64le(2).bytes(Bytes{9, 9});
  const Digest witness = primitives::blake3(w.view());
  const Digest p = digest32("native-lattice.public-statement", {kPreimage});

  const auto proof = *deserialize_compact_proof(*build_compact_proof_for_artifact(kPreimage, r));
  // The statement is part 0 and the witness commitment part 1; the other order would give another
  // seed.
  EXPECT_EQ(proof.challenge_seed, digest32("native-lattice.challenge-seed", {p, witness}));
}

TEST(CompactProof, NegativeDeltaIsTwosComplementInTheSeed) {
  TransferProofRequestView r = sample_request();
  // Only the record changes; the plain output amount stays 95. The delta becomes -1 all the same,
  // which shows that it follows the records when they are present.
  r.outputs[0].amount = 96;  // 100 - 96 - 5 = -1
  ByteWriter w;
  w.text(kDomain).text("native-lattice.private-witness-commitment");
  w.u32le(7).u32le(19).u64le(99).u64le(1).u64le(1).u64le(5);
  // -1 in 128 bits has every bit set, so both 64-bit halves are UINT64_MAX.
  w.bytes(asset(1)).u64le(UINT64_MAX).u64le(UINT64_MAX);
  w.bytes(asset(1)).u64le(100).u32le(3).u64le(20).text("spend-secret-binding").u64le(3).bytes(Bytes{1, 2, 3});
  w.bytes(asset(1)).u64le(96).u64le(19).text("destination-binding").u64le(2).bytes(Bytes{9, 9});
  const Digest p = digest32("native-lattice.public-statement", {kPreimage});
  const auto proof = *deserialize_compact_proof(*build_compact_proof_for_artifact(kPreimage, r));
  EXPECT_EQ(proof.challenge_seed, digest32("native-lattice.challenge-seed", {p, primitives::blake3(w.view())}));
}

TEST(CompactProof, BrokenBindingsAreInvalid) {
  const auto parsed = *deserialize_compact_proof(*build_compact_proof_for_artifact(kPreimage, sample_request()));
  struct Case {
    const char* name;
    void (*mutate)(CompactProofV1&);
  };
  // The mutations change contents or section lengths but stay within the size limits. Serializing
  // writes the new lengths, so each container parses and has to be rejected by the binding or seed
  // check.
  const Case cases[] = {
      {"zero seed", [](CompactProofV1& c) { c.challenge_seed.fill(0); }},
      {"zeroed section", [](CompactProofV1& c) { std::ranges::fill(c.response_binding, 0); }},
      {"swapped sections", [](CompactProofV1& c) { std::swap(c.public_commitment_binding, c.response_binding); }},
      {"short section", [](CompactProofV1& c) { c.range_carry_binding.pop_back(); }},
      {"long section", [](CompactProofV1& c) { c.response_binding.push_back(0); }},
      {"flipped byte", [](CompactProofV1& c) { c.range_carry_binding[31] ^= 1; }},
  };
  for (const Case& c : cases) {
    CompactProofV1 proof = parsed;
    c.mutate(proof);
    EXPECT_EQ(verify_compact_proof_public_binding(kPreimage, *serialize_compact_proof(proof)),
              MUROK_MP_ERR_INVALID_PROOF)
        << c.name;
  }
  // One byte short of the header, so the parse code comes back instead of the invalid-proof code.
  EXPECT_EQ(verify_compact_proof_public_binding(kPreimage, Bytes(47, 0)), MUROK_MP_ERR_INVALID_ARG);
}

TEST(CompactProof, SeedBindsTheWitnessButSectionsDoNot) {
  const auto base = *deserialize_compact_proof(*build_compact_proof_for_artifact(kPreimage, sample_request()));
  // Builds over the same preimage with one change to the request, so any difference from `base`
  // must come from the witness.
  auto seed_with = [](void (*mutate)(TransferProofRequestView&)) {
    TransferProofRequestView r = sample_request();
    mutate(r);
    auto proof = *deserialize_compact_proof(*build_compact_proof_for_artifact(kPreimage, r));
    return proof;
  };
  const auto other_secret = seed_with([](TransferProofRequestView& r) { r.inputs[0].spend_secret[0] ^= 1; });
  EXPECT_EQ(other_secret.public_commitment_binding, base.public_commitment_binding);
  EXPECT_EQ(other_secret.response_binding, base.response_binding);
  EXPECT_EQ(other_secret.range_carry_binding, base.range_carry_binding);
  EXPECT_NE(other_secret.challenge_seed, base.challenge_seed);

  // An absent note commitment omits its whole group; an empty one is still framed.
  const auto empty_commitment = seed_with([](TransferProofRequestView& r) { r.inputs[0].note_commitment = Bytes{}; });
  EXPECT_NE(empty_commitment.challenge_seed, base.challenge_seed);
  // The hashed index goes from 3 to 0xFFFFFFFF, the value used for an absent one.
  const auto no_index = seed_with([](TransferProofRequestView& r) { r.inputs[0].real_index.reset(); });
  EXPECT_NE(no_index.challenge_seed, base.challenge_seed);
  // The fee block's 6 replaces the fee of 5, which changes the hashed fee and also moves the delta
  // from 0 to 100 - 95 - 6 = -1.
  const auto fee_block = seed_with([](TransferProofRequestView& r) { r.fee_block_fee = 6; });
  EXPECT_NE(fee_block.challenge_seed, base.challenge_seed);
}

// ---- the container ----

Bytes container(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::size_t actual_body) {
  // The declared lengths a, b and c are independent of the body size, so a caller can describe a
  // truncated body or trailing bytes.
  ByteWriter out;
  out.text("MKCP").u8(1).u8(0).u16le(a).u16le(b).u16le(c).u32le(0).bytes(Bytes(32, 0x5a));
  out.bytes(Bytes(actual_body, 0x11));
  return out.take();
}

TEST(CompactProofContainer, ParseBoundsAndFields) {
  struct Case {
    const char* name;
    Bytes bytes;
    MurokErrorCode code;
  };
  // Starts from a valid 144-byte container, so the patched byte is the only reason for rejection.
  // Offset 3 is the last magic byte, 4 the version, 5 the reserved byte, and 14 lies inside the
  // reserved word at 12 to 15.
  auto patched = [](std::size_t offset, std::uint8_t value) {
    Bytes b = container(32, 32, 32, 96);
    b[offset] = value;
    return b;
  };
  // At the upper limit, 48 + 8000 + 100 + 44 = 8192 passes. With 45 the lengths still match the
  // 8193 bytes, so only the maximum rejects it. The 47 zero bytes also lack the magic, yet the
  // size is checked first and decides the code.
  const Case cases[] = {
      {"three 32-byte sections", container(32, 32, 32, 96), MUROK_OK},
      {"exactly 8192 bytes", container(8000, 100, 44, 8144), MUROK_OK},
      {"empty sections", container(0, 0, 0, 0), MUROK_OK},
      {"8193 bytes", container(8000, 100, 45, 8145), MUROK_MP_ERR_INVALID_ARG},
      {"47 bytes", Bytes(47, 0), MUROK_MP_ERR_INVALID_ARG},
      {"truncated body", container(32, 32, 32, 95), MUROK_MP_ERR_INVALID_ARG},
      {"trailing byte", container(32, 32, 32, 97), MUROK_MP_ERR_INVALID_ARG},
      {"bad magic", patched(3, 'Q'), MUROK_MP_ERR_DOMAIN},
      {"version 2", patched(4, 2), MUROK_MP_ERR_DOMAIN},
      {"reserved byte", patched(5, 1), MUROK_MP_ERR_DOMAIN},
      {"reserved word", patched(14, 1), MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    auto parsed = deserialize_compact_proof(c.bytes);
    EXPECT_EQ(parsed ? MUROK_OK : parsed.error(), c.code) << c.name;
    if (parsed) {
      EXPECT_EQ(*serialize_compact_proof(*parsed), c.bytes) << c.name;  // round trip
    }
  }
}

TEST(CompactProofContainer, ArbitraryBytesParseOrFailCleanly) {
  std::uint32_t state = 12345;
  // The fixed start value gives the same byte sequence in each run. The result comes from bits 16
  // to 23, since the low bits of such a generator repeat after short periods.
  auto next = [&] { return state = state * 1103515245 + 12345, static_cast<std::uint8_t>(state >> 16); };
  for (int round = 0; round < 2000; ++round) {
    // Half the inputs start with a valid header so the length checks are reached.
    Bytes bytes = round % 2 ? container(next() % 40, next() % 40, next() % 40, 0) : Bytes{};
    // Adds 0 to 129 bytes. The three declared lengths sum to at most 117, so some bodies can match
    // them exactly and parse, while others are too short or too long.
    const std::size_t extra = next() % 130;
    for (std::size_t i = 0; i < extra; ++i) bytes.push_back(next());
    auto parsed = deserialize_compact_proof(bytes);
    if (parsed) {
      // Whatever parses must serialize back to the same bytes, so the parser may not accept a form
      // that the writer would not produce.
      EXPECT_EQ(*serialize_compact_proof(*parsed), bytes);
    } else {
      EXPECT_TRUE(parsed.error() == MUROK_MP_ERR_INVALID_ARG || parsed.error() == MUROK_MP_ERR_DOMAIN);
    }
  }
}

TEST(CompactProofContainer, SerializeRefusesOversizeSectionsAndTotals) {
  CompactProofV1 proof;
  // One byte more than a u16 length can express.
  proof.public_commitment_binding.assign(65536, 0);
  EXPECT_EQ(error_of(serialize_compact_proof(proof)), MUROK_MP_ERR_INVALID_ARG);
  // Fits the section limit, but 48 + 8145 = 8193 exceeds the container limit by one. The 8144
  // below lands exactly on 8192.
  proof.public_commitment_binding.assign(8145, 0);
  EXPECT_EQ(error_of(serialize_compact_proof(proof)), MUROK_MP_ERR_INVALID_ARG);
  proof.public_commitment_binding.assign(8144, 0);
  EXPECT_EQ(serialize_compact_proof(proof)->size(), 8192u);
  // Empty sections are allowed and leave the bare header.
  EXPECT_EQ(serialize_compact_proof(CompactProofV1{})->size(), 48u);
}

// ---- the per-asset balance ----

TEST(AssetBalanceDelta, FollowsFirstAppearanceAndChargesTheFeeAsset) {
  TransferProofRequestView r;
  r.fee = 3;
  r.asset_id = asset(2);
  // Asset 1 appears on both sides of asset 2; its amounts must merge into one entry that keeps its
  // first position.
  r.inputs.push_back(TransferInputRecord{.asset_id = asset(1), .amount = 50});
  r.inputs.push_back(TransferInputRecord{.asset_id = asset(2), .amount = 10});
  r.inputs.push_back(TransferInputRecord{.asset_id = asset(1), .amount = UINT64_MAX});
  r.outputs.push_back(TransferOutputRecord{.asset_id = asset(3), .amount = 4});
  r.outputs.push_back(TransferOutputRecord{.asset_id = asset(2), .amount = 7});
  const auto deltas = asset_balance_delta(r);
  ASSERT_EQ(deltas.size(), 3u);
  EXPECT_EQ(deltas[0].asset_id, asset(1));
  EXPECT_TRUE(deltas[0].delta == static_cast<__int128>(UINT64_MAX) + 50);  // no 64-bit wrap
  EXPECT_EQ(deltas[1].asset_id, asset(2));
  EXPECT_TRUE(deltas[1].delta == 0);  // 10 - 7 - fee 3
  EXPECT_EQ(deltas[2].asset_id, asset(3));
  // Asset 3 occurs only in the outputs, so its delta is 0 - 4.
  EXPECT_TRUE(deltas[2].delta == -4);
}

TEST(AssetBalanceDelta, PlainAmountsCountUnderTheFeeAssetOnlyWithoutRecords) {
  // The fee asset keeps its default value, under which the plain amounts are counted: 10 + 20 - 2
  // = 28.
  TransferProofRequestView r;
  r.fee = 5;
  r.fee_block_fee = 2;  // the fee block's amount wins over field 21
  r.input_amounts = {10, 20};
  auto deltas = asset_balance_delta(r);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].asset_id, AssetId{});
  EXPECT_TRUE(deltas[0].delta == 28);

  r.outputs.push_back(TransferOutputRecord{.asset_id = asset(4), .amount = 1});
  deltas = asset_balance_delta(r);
  ASSERT_EQ(deltas.size(), 2u);  // output records present: plain input amounts are not counted
  // Asset 4 comes first, from its output, with 0 - 1. The fee asset has no record and follows with
  // 0 - 2, the fee alone.
  EXPECT_TRUE(deltas[0].delta == -1);
  EXPECT_TRUE(deltas[1].delta == -2);
}

}  // namespace
}  // namespace murok::proofs
