/*
 * Checks the transfer artifact's encoder and decoder against each other and against stored hashes.
 * A synthetic transfer pins the written bytes and exercises the cursor's neighbours, the note
 * reader and the writer's refusals, while the shared proof pair, encoded once by the fixture,
 * feeds the round trip and the decodes of altered copies. Refusals are told apart by code:
 * MUROK_MP_ERR_INVALID_ARG when bytes run out, MUROK_MP_ERR_DOMAIN when they are present but not
 * admissible. Two tests carry on into the verifier, for values the decoder accepts and the
 * verifier refuses. The offsets used for altering bytes follow the wire layout and must move with
 * it.
 */
#include "murokcore/proofs/native/transfer_artifact_q28.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/proofs/native/transfer_test_support.h"
#include "murokcore/proofs/native/transfer_vectors_test_support.h"
#include "murokcore/proofs/native/transfer_verifier.h"
#include "primitives/digest.h"

namespace murok::proofs::native {
namespace {

using namespace testing;
using common::testing::error_of;

// The position of the range statement's u64 length, 97 + 5,560. It is a constant because
// everything ahead of it has a fixed size; later offsets depend on lengths and counts and have to
// be computed.
constexpr std::size_t kRangeStatementLengthAt = kTransferArtifactHeaderSize + kMembershipPublicQ28Size;  // 5657
// Offsets inside the artifact of the shared transfer (fixed up to the range statement).
constexpr std::size_t kLinkingTagAt = kTransferArtifactHeaderSize + 96;

// The layout against scripts/gen_transfer_proof_vectors.py: the bytes before the range statement's
// length, between the range statement and the range proof's length, and after the range proof.
TEST(TransferArtifactQ28, LayoutKnownAnswer) {
  SyntheticTransfer t = synthetic_transfer();
  t.proof.range_proof.fee_proof.bit_commitments.resize(kAmountBits);  // the only shape its encoder needs
  const Expected<common::Bytes> artifact = encode_native_transfer_artifact_q28_v8(t.public_inputs, t.proof);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  const common::ByteSpan bytes = *artifact;
  const boost::json::array& pieces = transfer_proof_vectors().at("artifact_pieces").as_array();

  // Hashes the piece starting at `at` and returns the offset just behind it, so that the calls
  // chain through the artifact. An overrun is reported and yields the end of the artifact instead,
  // which keeps subspan within its bounds.
  auto check_piece = [&](std::size_t piece, std::size_t at) -> std::size_t {
    const std::size_t length = static_cast<std::size_t>(pieces[piece].at("length").as_int64());
    if (at + length > bytes.size()) {
      ADD_FAILURE() << "piece " << piece << " runs past the artifact";
      return bytes.size();
    }
    EXPECT_EQ(common::to_hex(primitives::sha256(bytes.subspan(at, length))),
              std::string(pieces[piece].at("sha256").as_string()))
        << "piece " << piece;
    return at + length;
  };
  // Steps over a u64 length and the bytes it announces: a length of 100 at offset 5,657 leads to
  // 5,657 + 8 + 100 = 5,765. When fewer than 8 bytes remain there is no length to load, and the
  // end is returned.
  auto skip_prefixed = [&](std::size_t at) -> std::size_t {
    return at + 8 <= bytes.size() ? at + 8 + common::load_le64(bytes.data() + at) : bytes.size();
  };
  std::size_t at = check_piece(0, 0);
  // Fatal, because the next step loads a length from this offset; from a wrong place it would be
  // an arbitrary number and the later pieces would tell nothing.
  ASSERT_EQ(at, kRangeStatementLengthAt);
  at = check_piece(1, skip_prefixed(at));
  at = check_piece(2, skip_prefixed(at));
  // The last piece must end with the artifact, so bytes appended after profile_digest would be
  // noticed although no piece hashes them.
  EXPECT_EQ(at, bytes.size());
}

TEST(TransferArtifactQ28, CursorRefusesCountsAndLengthsTheBytesCannotHold) {
  common::Bytes bytes;
  append_u32_v8(bytes, 2);
  // Two elements of 1,800 bytes need 3,600; this leaves 3,599 behind the count, so the refusal is
  // tested at its exact boundary and one more byte makes the same count acceptable.
  bytes.resize(bytes.size() + 2 * kQ28PolyVec2Size - 1);
  TransferQ28Cursor short_by_one(bytes);
  EXPECT_EQ(error_of(short_by_one.count(kQ28PolyVec2Size)), MUROK_MP_ERR_INVALID_ARG);
  bytes.push_back(0);
  TransferQ28Cursor enough(bytes);
  EXPECT_EQ(enough.count(kQ28PolyVec2Size).value(), 2u);

  // The largest u32 count with nothing behind it: even at one byte an element it has to be refused
  // before a caller reserves space for it.
  common::Bytes huge;
  append_u32_v8(huge, 0xFFFFFFFF);
  TransferQ28Cursor count_cursor(huge);
  EXPECT_EQ(error_of(count_cursor.count(1)), MUROK_MP_ERR_INVALID_ARG);

  common::Bytes prefixed;
  append_u64_v8(prefixed, 4);
  prefixed.insert(prefixed.end(), {1, 2, 3});
  TransferQ28Cursor length_cursor(prefixed);
  EXPECT_EQ(error_of(length_cursor.bytes()), MUROK_MP_ERR_INVALID_ARG);
  prefixed.push_back(4);
  TransferQ28Cursor length_ok(prefixed);
  EXPECT_EQ(length_ok.bytes().value().size(), 4u);
  // With a length of 2^64 - 1, adding it to the position 8 would wrap round to 7 and look as if it
  // fitted. The refusal shows that the bound holds for such lengths too.
  common::Bytes endless;
  append_u64_v8(endless, ~std::uint64_t{0});
  TransferQ28Cursor endless_cursor(endless);
  EXPECT_EQ(error_of(endless_cursor.bytes()), MUROK_MP_ERR_INVALID_ARG);
}

// A note whose KEM ciphertext is not one ML-KEM-768 ciphertext cannot be held, and is refused.
TEST(TransferArtifactQ28, NoteReader) {
  const SyntheticTransfer t = synthetic_transfer();
  common::Bytes bytes;
  append_output_note_q28_v8(bytes, t.public_inputs.output_notes[0]);
  TransferQ28Cursor cursor(bytes);
  EXPECT_EQ(decode_output_note_q28_v8(cursor).value(), t.public_inputs.output_notes[0]);
  EXPECT_EQ(cursor.remaining(), 0u);

  // Every length here is truthful and all the bytes are present, so the refusal can only come from
  // the KEM ciphertext being 1,087 bytes, one short of 1,088. That is why the code is the domain
  // error and not the one for missing bytes.
  common::Bytes short_kem;
  append_u32_v8(short_kem, 1);
  append_bytes_q28_v8(short_kem, common::Bytes(1087, 1));
  append_bytes_q28_v8(short_kem, common::Bytes(16, 2));
  append_bytes_q28_v8(short_kem, common::Bytes(32, 3));
  TransferQ28Cursor refused(short_kem);
  EXPECT_EQ(error_of(decode_output_note_q28_v8(refused)), MUROK_MP_ERR_DOMAIN);

  // The context is the last field of a note, so dropping one byte cuts the end of the note and the
  // code changes to the one for missing bytes.
  bytes.pop_back();
  TransferQ28Cursor truncated(bytes);
  EXPECT_EQ(error_of(decode_output_note_q28_v8(truncated)), MUROK_MP_ERR_INVALID_ARG);
}

// Shares one encoded artifact of the prover's pair among its tests. They must alter copies, since
// the bytes are handed out by const reference and stay the same for the whole run.
class TransferArtifactQ28Real : public ::testing::Test {
 protected:
  static const common::Bytes& artifact() {
    static const common::Bytes bytes = [] {
      const NativeTransferProofPairV6& pair = shared_transfer_proof();
      Expected<common::Bytes> encoded = encode_native_transfer_artifact_q28_v8(pair.public_inputs, pair.proof);
      // A fatal gtest assertion cannot be used in a lambda that returns a value, and without the
      // bytes no test of this fixture can run, hence the abort.
      if (!encoded) std::abort();
      return std::move(*encoded);
    }();
    return bytes;
  }
  // The offset of the membership proof: behind the range statement, commitments, notes and extra.
  static std::size_t membership_proof_at() {
    const NativeTransferPublicInputsV6& pub = shared_transfer_proof().public_inputs;
    std::size_t at = kRangeStatementLengthAt;
    at += 8 + common::load_le64(artifact().data() + at);
    // The two fours are the count ahead of the commitments and the count ahead of the notes.
    at += 4 + pub.output_commitments.size() * kQ28PolyVec2Size + 4;
    // A note takes 4 bytes of version and 3 * 8 = 24 bytes of lengths besides its three byte
    // strings. The final 8 below is the length of extra_public_data.
    for (const EncryptedNoteEnvelope& note : pub.output_notes)
      at += 4 + 24 + note.kem_ciphertext.size() + note.aead_ciphertext.size() + note.context.size();
    return at + 8 + pub.extra_public_data.size();
  }
  static MurokErrorCode decode_code(common::ByteSpan bytes) {
    const Expected<NativeTransferArtifactV6> decoded = decode_native_transfer_artifact_q28_v8(bytes);
    return decoded ? MUROK_OK : decoded.error();
  }
};

// The pair of the prover survives encoding and decoding unchanged, and re-encodes to the same bytes.
TEST_F(TransferArtifactQ28Real, RoundTripAndEdgeCases) {
  const NativeTransferProofPairV6& pair = shared_transfer_proof();
  const common::Bytes& bytes = artifact();
  const Expected<NativeTransferArtifactV6> decoded = decode_native_transfer_artifact_q28_v8(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->public_inputs == pair.public_inputs);
  EXPECT_TRUE(decoded->proof == pair.proof);
  // Comparing the structures alone would miss a field that equality does not look at or a second
  // encoding of the same value; comparing the bytes again covers both.
  EXPECT_EQ(encode_native_transfer_artifact_q28_v8(decoded->public_inputs, decoded->proof).value(), bytes);

  // Each alteration works on its own copy of the valid artifact, so a refusal is due to that one
  // change and the cases can be reordered.
  auto with = [&](auto alter) {
    common::Bytes copy = bytes;
    alter(copy);
    return decode_code(copy);
  };
  // Requires a value below 2^28. The packed coefficients are not byte-aligned, so the top four
  // bits of the loaded word belong to coefficient 1 and are put back unchanged.
  auto set_coefficient0 = [](common::Bytes& b, std::size_t poly_at, std::uint32_t value) {
    // Coefficient 0 is the low 28 bits of the packed area behind the 4-byte header.
    std::uint8_t* area = b.data() + poly_at + 4;
    const std::uint32_t kept = common::load_le32(area) & 0xF0000000u;
    common::store_le32(area, kept | value);
  };
  const std::size_t proof_at = membership_proof_at();
  // 9,804 = 4 (layer count) + 6 * 4 * 32 (layers) + 2 * 1,800 (final commitment and opening) + 32
  // (fold transcript digest) + 3 * 1,800 (w_same, w_linking, z_secret).
  const std::size_t z_anchor_blinding_at = proof_at + 9804;

  // 12 bytes cannot hold the 13-byte tag. The next case has all 13 but ends in 1, which shows that
  // the closing zero byte is compared as well.
  EXPECT_EQ(decode_code(common::ByteSpan(bytes).first(12)), MUROK_MP_ERR_INVALID_ARG);
  common::Bytes tag_with_tail(bytes.begin(), bytes.begin() + 13);
  tag_with_tail[12] = 1;
  EXPECT_EQ(decode_code(tag_with_tail), MUROK_MP_ERR_DOMAIN);
  // The header is 97 bytes, so 96 cut off the last byte of the fee.
  EXPECT_EQ(decode_code(common::ByteSpan(bytes).first(96)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(with([](common::Bytes& b) { b[3] ^= 1; }), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(with([](common::Bytes& b) { b.push_back(0); }), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(with([](common::Bytes& b) { b.pop_back(); }), MUROK_MP_ERR_INVALID_ARG);
  // 100 = 4 + 3 * 32: the cut falls in the first layer, just ahead of its challenge seed.
  EXPECT_EQ(decode_code(common::ByteSpan(bytes).first(proof_at + 100)), MUROK_MP_ERR_INVALID_ARG);
  for (std::uint32_t layers : {5u, 7u})
    EXPECT_EQ(with([&](common::Bytes& b) { common::store_le32(b.data() + proof_at, layers); }), MUROK_MP_ERR_DOMAIN)
        << layers;
  // 0xA000001 still fits in 28 bits, so the packing alone does not exclude it; the reader has to
  // compare. The next line takes the value one below, the largest accepted. Decoding does not
  // verify the proof, hence MUROK_OK for a changed linking tag.
  EXPECT_EQ(with([&](common::Bytes& b) { set_coefficient0(b, kLinkingTagAt, 0xA000001); }), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(with([&](common::Bytes& b) { set_coefficient0(b, kLinkingTagAt, 0xA000000); }), MUROK_OK);
  EXPECT_EQ(with([&](common::Bytes& b) { b[kLinkingTagAt + 1] = 1; }), MUROK_MP_ERR_DOMAIN);  // reserved byte
  EXPECT_EQ(with([&](common::Bytes& b) { b[kLinkingTagAt] = 2; }), MUROK_MP_ERR_DOMAIN);      // flag above 1
  EXPECT_EQ(with([&](common::Bytes& b) { b[kLinkingTagAt] = 1; }), MUROK_MP_ERR_DOMAIN);      // NTT member of a vector
  // z_anchor_blinding may travel in either domain; the membership verifier refuses domain 1.
  common::Bytes ntt_blinding = bytes;
  ntt_blinding[z_anchor_blinding_at] = 1;
  const Expected<NativeTransferArtifactV6> with_ntt = decode_native_transfer_artifact_q28_v8(ntt_blinding);
  ASSERT_TRUE(with_ntt.has_value());
  EXPECT_EQ(with_ntt->proof.membership_proof.z_anchor_blinding.domain, lattice::kNttDomain);
  EXPECT_EQ(verify_native_transfer_proof_v6_with_ring(with_ntt->public_inputs, with_ntt->proof,
                                                      shared_transfer_fixture().ring(), kMembershipBoundParams),
            MUROK_MP_ERR_DOMAIN);
}

// A record read into again holds what a new record would: after an artifact with more outputs and
// amount proofs, and after a read refused halfway.
TEST_F(TransferArtifactQ28Real, RecordReadAgainHoldsOnlyTheNewArtifact) {
  // Every list gains one element and amount_count rises with output_proofs. This pair only has to
  // encode and decode, not verify; its purpose is to leave longer lists in the record than the
  // next artifact fills.
  NativeTransferProofPairV6 larger = shared_transfer_proof();
  larger.public_inputs.output_commitments.push_back(larger.public_inputs.output_commitments.front());
  larger.public_inputs.output_notes.push_back(larger.public_inputs.output_notes.front());
  larger.proof.note_consistency.push_back(larger.proof.note_consistency.front());
  larger.proof.range_proof.output_proofs.push_back(larger.proof.range_proof.output_proofs.front());
  larger.proof.range_proof.amount_count += 1;
  const common::Bytes whole = encode_native_transfer_artifact_q28_v8(larger.public_inputs, larger.proof).value();

  const NativeTransferProofPairV6& pair = shared_transfer_proof();
  NativeTransferArtifactV6 record;
  // The second input lacks its last 1,000 bytes, which takes away both closing digests (64 bytes)
  // and 936 bytes before them, so that read stops partway. Its code is ignored on purpose: only
  // what it leaves in the record matters.
  for (const common::Bytes& before : {whole, common::Bytes(whole.begin(), whole.end() - 1000)}) {
    (void)read_native_transfer_artifact_q28_v8(before, record);
    ASSERT_EQ(read_native_transfer_artifact_q28_v8(artifact(), record), MUROK_OK);
    EXPECT_TRUE(record.public_inputs == pair.public_inputs);
    EXPECT_TRUE(record.proof == pair.proof);
  }
}

// Zero commitments, notes and consistency proofs decode; the verifier refuses the pair.
TEST_F(TransferArtifactQ28Real, EmptyOutputListsDecodeAndAreRefused) {
  NativeTransferProofPairV6 pair = shared_transfer_proof();
  // Only these three lists are emptied; the range statement and the membership statement keep
  // describing the original outputs. The decoder does not compare them, so the refusal is left to
  // the verifier.
  pair.public_inputs.output_commitments.clear();
  pair.public_inputs.output_notes.clear();
  pair.proof.note_consistency.clear();
  const Expected<common::Bytes> bytes = encode_native_transfer_artifact_q28_v8(pair.public_inputs, pair.proof);
  ASSERT_TRUE(bytes.has_value());
  const Expected<NativeTransferArtifactV6> decoded = decode_native_transfer_artifact_q28_v8(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(decoded->public_inputs.output_notes.empty());
  EXPECT_EQ(verify_native_transfer_proof_v6_with_ring(decoded->public_inputs, decoded->proof,
                                                      shared_transfer_fixture().ring(), kMembershipBoundParams),
            MUROK_MP_ERR_INVALID_PROOF);
}

TEST(TransferArtifactQ28, WriterRefusesAPolynomialOutsideTheForm) {
  SyntheticTransfer t = synthetic_transfer();
  t.proof.range_proof.fee_proof.bit_commitments.resize(kAmountBits);
  // kQ is the smallest value outside the coefficient range. It sits in the second commitment, so
  // the encoder fails after it has already written bytes, and the caller still receives only the
  // code.
  t.public_inputs.output_commitments[1][0].coeffs[3] = lattice::kQ;
  EXPECT_EQ(error_of(encode_native_transfer_artifact_q28_v8(t.public_inputs, t.proof)), MUROK_MP_ERR_DOMAIN);
  // A fresh transfer removes the first fault, so that the domain of w_same is the only one tested.
  // The membership proof precedes the range proof on the wire, which is why the bit commitments
  // are not resized again.
  t = synthetic_transfer();
  t.proof.membership_proof.w_same[0].domain = lattice::kNttDomain;
  EXPECT_EQ(error_of(encode_native_transfer_artifact_q28_v8(t.public_inputs, t.proof)), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::proofs::native
