/*
 * Checks the byte formats on one typical transfer with one input, two outputs and a fee, hence
 * four amount proofs. Valid bytes are decoded and compared with the record they came from; then
 * copies are cut, lengthened or patched at computed offsets to reach one refusal at a time. The
 * offsets follow from the tag lengths and record sizes, so a layout change has to be carried into
 * them. The last test compares the size estimates with sums written out by hand.
 */
#include "murokcore/proofs/native/hidden_range_q28.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/hidden_range_test_support.h"

namespace murok::proofs::native {
namespace {

using namespace testing;
using common::testing::error_of;

// Encoded once per process and shared, so tests alter copies. A failure aborts because the ASSERT
// macros need a function that returns void.
const common::Bytes& typical_proof_bytes() {
  static const common::Bytes bytes = [] {
    common::Bytes out;
    if (encode_native_range_ipa_mlwe_hidden_proof_q28_v8(out, typical_transfer().proof) != MUROK_OK) std::abort();
    return out;
  }();
  return bytes;
}

TEST(HiddenRangeCodec, ProofRoundTripsByteForByte) {
  const common::Bytes& bytes = typical_proof_bytes();
  // Tag, three counts, four amount proofs (one input, two outputs, the fee), the balance opening
  // and four digests.
  EXPECT_EQ(bytes.size(), 14 + 4 + 4 + 4 + 4 * kAmountProofQ28Size + kZeroOpeningQ28Size + 128);
  Expected<NativeRangeIpaMlweHiddenProofV5> decoded = decode_native_range_ipa_mlwe_hidden_proof_q28_v8(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, typical_transfer().proof);
  // Encoding the decoded record again shows that it carries everything the format needs, down to
  // the same bytes.
  common::Bytes again;
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_v8(again, *decoded), MUROK_OK);
  EXPECT_EQ(again, bytes);
}

TEST(HiddenRangeCodec, ProofDecoderRefusesMalformedInput) {
  const common::Bytes& bytes = typical_proof_bytes();
  const auto decode = [](common::ByteSpan b) { return error_of(decode_native_range_ipa_mlwe_hidden_proof_q28_v8(b)); };
  // One extra byte leaves 129 where the four digests need 128, which is -4; one byte fewer leaves
  // 127, which is -1.
  common::Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode(longer), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode(common::ByteSpan(bytes).first(bytes.size() - 1)), MUROK_MP_ERR_INVALID_ARG);
  // 13 bytes are one short of the tag, and 21 are one short of the tag, the amount count and n_in.
  EXPECT_EQ(decode(common::ByteSpan(bytes).first(13)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(decode(common::ByteSpan(bytes).first(21)), MUROK_MP_ERR_INVALID_ARG);

  // Copies the input up to 64 bytes past the patched field, or whole if it ends sooner, and
  // overwrites four bytes there. At offset 18, which is n_in after the tag and the amount count,
  // the copy has 82 bytes, so a large count runs out within the first record.
  const auto patched = [&](std::size_t offset, std::uint32_t value) {
    common::Bytes b(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), offset + 64));
    if (offset + 64 >= bytes.size()) b = bytes;
    common::store_le32(b.data() + offset, value);
    return b;
  };
  // A huge input count on a short input runs out of bytes; nothing is reserved for it.
  EXPECT_EQ(decode(patched(18, 0xFFFFFFFF)), MUROK_MP_ERR_INVALID_ARG);
  // The cut copy is enough here, since a zero n_in is refused before a record is read.
  EXPECT_EQ(decode(patched(18, 0)), MUROK_MP_ERR_DOMAIN);
  // 22 bytes of tag, amount count and n_in, then the single input proof. The decoder reads that
  // proof before it sees n_out, so this case needs the full bytes.
  const std::size_t n_out_at = 22 + kAmountProofQ28Size;
  common::Bytes zero_outputs = bytes;
  common::store_le32(zero_outputs.data() + n_out_at, 0);
  EXPECT_EQ(decode(zero_outputs), MUROK_MP_ERR_DOMAIN);
  common::Bytes wrong_count = bytes;
  // The amount count follows the tag and should be 4. It is compared only after everything up to
  // the closing digests has been read, so the rest of the proof stays intact.
  common::store_le32(wrong_count.data() + 14, 5);
  EXPECT_EQ(decode(wrong_count), MUROK_MP_ERR_DOMAIN);
  common::Bytes bad_tag = bytes;
  // Turns the 'R' of the tag into an 'S' and leaves the length alone, so the refusal comes from
  // the comparison and not from missing bytes.
  bad_tag[3] ^= 1;
  EXPECT_EQ(decode(bad_tag), MUROK_MP_ERR_DOMAIN);

  // The folded v11 tags are not v8 tags.
  for (std::string_view tag : {kRangeProofTagFoldedV11, kRangeProofTagFoldedPublicFeeV11}) {
    common::Bytes b(tag.begin(), tag.end());
    // Puts the other tag before the unchanged v8 body. The decoder compares 14 bytes and finds the
    // difference at byte 12, a '1' in place of the '8'.
    b.insert(b.end(), bytes.begin() + 14, bytes.end());
    EXPECT_EQ(decode(b), MUROK_MP_ERR_DOMAIN) << tag;
  }
}

TEST(HiddenRangeCodec, FoldedFormsRoundTripWithoutBits) {
  const NativeRangeIpaMlweHiddenProofV5& proof = typical_transfer().proof;
  common::Bytes folded;
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(folded, proof), MUROK_OK);
  EXPECT_EQ(folded.size(), 16 + 4 + 4 + 4 + 4 * kFoldedAmountProofQ28Size + kZeroOpeningQ28Size + 128);
  EXPECT_TRUE(std::ranges::equal(common::ByteSpan(folded).first(16), common::as_bytes(kRangeProofTagFoldedV11)));
  Expected<NativeRangeIpaMlweHiddenProofV5> decoded = decode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(folded);
  ASSERT_TRUE(decoded);
  // The folded form does not carry bit commitments, so the expected record is the original with
  // them cleared in all four amounts; every other field has to survive.
  NativeRangeIpaMlweHiddenProofV5 without_bits = proof;
  for (auto* p : {&without_bits.input_proofs[0], &without_bits.output_proofs[0], &without_bits.output_proofs[1],
                  &without_bits.fee_proof})
    p->bit_commitments.clear();
  EXPECT_EQ(*decoded, without_bits);
  EXPECT_EQ(error_of(decode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(typical_proof_bytes())),
            MUROK_MP_ERR_DOMAIN);

  // The public-fee variant reduces the fee proof to its role, index, commitment and three digests.
  common::Bytes public_fee;
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_folded_public_fee_v11(public_fee, proof), MUROK_OK);
  // The fee record starts after the 17-byte tag, the amount count, n_in with one folded proof, and
  // n_out with two.
  const std::size_t fee_at = 17 + 4 + 4 + kFoldedAmountProofQ28Size + 4 + 2 * kFoldedAmountProofQ28Size;
  EXPECT_EQ(public_fee.size(), fee_at + 1 + 4 + kAmountCommitmentQ28Size + 3 * 32 + kZeroOpeningQ28Size + 128);
  EXPECT_TRUE(std::ranges::equal(common::ByteSpan(public_fee).first(17),
                                 common::as_bytes(kRangeProofTagFoldedPublicFeeV11)));
  EXPECT_EQ(public_fee[fee_at], lattice::kRoleFee);
  // Role and index take 5 bytes before the commitment. The opening digest comes first, the opening
  // commitment digest 32 bytes on and the range digest 64 bytes on.
  const std::size_t fee_digests_at = fee_at + 5 + kAmountCommitmentQ28Size;
  EXPECT_TRUE(std::ranges::equal(common::ByteSpan(public_fee).subspan(fee_digests_at, 32),
                                 proof.fee_proof.reconstruction_opening.opening_digest));
  EXPECT_TRUE(std::ranges::equal(common::ByteSpan(public_fee).subspan(fee_digests_at + 64, 32),
                                 proof.fee_proof.range_digest));
}

TEST(HiddenRangeCodec, StatementRoundTripsAndChecksItsCounts) {
  const NativeRangeIpaMlweHiddenPublicV5& s = typical_transfer().statement;
  common::Bytes bytes;
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_public_q28_v8(bytes, s), MUROK_OK);
  // The 96-byte header, four commitments and the context digest.
  EXPECT_EQ(bytes.size(), 96 + 4 * kAmountCommitmentQ28Size + 32);
  Expected<NativeRangeIpaMlweHiddenPublicV5> decoded = decode_native_range_ipa_mlwe_hidden_public_q28_v8(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, s);

  const auto decode = [](common::ByteSpan b) { return error_of(decode_native_range_ipa_mlwe_hidden_public_q28_v8(b)); };
  common::Bytes count3 = bytes;
  common::store_le32(count3.data() + 92, 3);  // n_in 1 and n_out 2 need 4
  EXPECT_EQ(decode(count3), MUROK_MP_ERR_DOMAIN);
  common::Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode(longer), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(decode(common::ByteSpan(bytes).first(bytes.size() - 1)), MUROK_MP_ERR_INVALID_ARG);
  // 95 bytes hold the tag but miss the last header byte; 11 bytes are one short of the tag.
  EXPECT_EQ(decode(common::ByteSpan(bytes).first(95)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(decode(common::ByteSpan(bytes).first(11)), MUROK_MP_ERR_INVALID_ARG);
  // Keeps the header and 4 bytes of the first commitment. Twice 0x7FFFFFFF plus 1 is 0xFFFFFFFF,
  // so the counts agree and pass, and the refusal comes from the missing commitment bytes.
  common::Bytes huge = common::Bytes(bytes.begin(), bytes.begin() + 100);
  common::store_le32(huge.data() + 12, 0x7FFFFFFF);
  common::store_le32(huge.data() + 16, 0x7FFFFFFF);
  common::store_le32(huge.data() + 92, 0xFFFFFFFF);  // n_in + n_out + 1
  EXPECT_EQ(decode(huge), MUROK_MP_ERR_INVALID_ARG);
}

// The constant 64 is the number of bit commitments in each amount of the typical proof. With z at
// 32840 one amount comes to 770735 and the first whole-proof sum to 3115912.
TEST(HiddenRangeCodec, SizeEstimates) {
  const NativeRangeIpaMlweHiddenProofV5& proof = typical_transfer().proof;
  constexpr std::uint64_t z = 32840;
  constexpr std::uint64_t per_amount = 10314 * 64 + 1986 + 5 * 10245 + 2 * 12294 + z;
  EXPECT_EQ(hidden_amount_aggregated_estimated_wire_bytes_v7(64, false), per_amount);
  EXPECT_EQ(hidden_amount_aggregated_estimated_wire_bytes_v7(64, true), 2018 + 5 * 10245 + 2 * 12294 + z);
  EXPECT_EQ(native_range_ipa_mlwe_hidden_aggregated_bitness_v7_estimated_wire_bytes(proof, false, false),
            4 + 4 * per_amount + z + 128);
  // z appears twice, once in the public-fee term and once for the balance opening.
  EXPECT_EQ(native_range_ipa_mlwe_hidden_aggregated_bitness_v7_estimated_wire_bytes(proof, false, true),
            4 + 3 * per_amount + 10245 + z + 106 + z + 128);
  EXPECT_EQ(native_range_ipa_mlwe_hidden_q28_coeff_compressed_estimated_wire_bytes_v8(proof, false, false),
            4 + 4 * (110062 + 4569 * 64) + 14584);
  // 330186 for three compact amounts, 19062 for the fee and 14588 for the rest make 363836.
  EXPECT_EQ(native_range_ipa_mlwe_hidden_q28_coeff_compressed_estimated_wire_bytes_v8(proof, true, true),
            4 + 3 * 110062 + 19062 + 14584);
}

}  // namespace
}  // namespace murok::proofs::native
