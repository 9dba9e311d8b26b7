/*
 * Turns a whole transfer proof, or its public statement, into bytes and back, and adds up size
 * estimates for a proof. The v8 and folded v11 proofs share one encoder and one decoder, and a
 * constant layout record tells these which tag to use and how each amount proof travels. The
 * public-fee form has an encoder of its own because its fee record is shorter. Encoders append to
 * the caller's buffer and stop at the first error, leaving what was already appended. Decoders
 * move one cursor forward through the input, so the order of the reads is the format and must
 * mirror the order of the appends.
 */
#include "murokcore/proofs/native/hidden_range_q28.h"

#include <algorithm>

#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/range_q28_codec.h"

namespace murok::proofs::native {
namespace {

// What must be left once the balance opening is read, no more and no less; read_proof uses it to
// tell a short proof (-1) from one with bytes left over (-4).
constexpr std::size_t kClosingDigestsSize = 4 * 32;
// The terms are tag, n_in, n_out, fee, asset id, CRS digest and the count itself, so the count
// sits at byte 92 and the first commitment starts at byte 96.
constexpr std::size_t kStatementHeaderSize = 12 + 4 + 4 + 8 + 32 + 32 + 4;  // up to the commitment count
static_assert(kStatementHeaderSize == 96);

using AmountAppender = MurokErrorCode (*)(common::Bytes&, const RangeIpaMlweHiddenAmountProofV5&);
using AmountReader = MurokErrorCode (*)(RangeQ28Cursor&, RangeIpaMlweHiddenAmountProofV5&);

// The two whole-proof layouts: a tag and how each amount proof travels.
struct ProofLayout {
  std::string_view tag;
  AmountAppender append_amount;
  AmountReader read_amount;
  // read_amounts divides by this, so it must not be zero and has to belong to the same form as
  // read_amount.
  std::size_t amount_size;  // the encoded size of one amount proof, to bound what a count may reserve
};
constexpr ProofLayout kLayoutV8{kRangeProofTagV8, append_amount_proof_q28_v8, read_amount_proof_q28_v8,
                                kAmountProofQ28Size};
constexpr ProofLayout kLayoutFoldedV11{kRangeProofTagFoldedV11, append_amount_proof_q28_folded_v11,
                                       read_amount_proof_q28_folded_v11, kFoldedAmountProofQ28Size};

void append_tag(common::Bytes& out, std::string_view tag) {
  const common::ByteSpan bytes = common::as_bytes(tag);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The 1 is the fee proof: one input and two outputs give 4. The lists decide, not
// proof.amount_count, so the encoded count agrees with the lists even when that field does not.
std::uint32_t amount_count_of(const NativeRangeIpaMlweHiddenProofV5& proof) {
  return static_cast<std::uint32_t>(proof.input_proofs.size() + proof.output_proofs.size() + 1);
}

// Writes the records only. The caller writes the list's count first, since the decoder has no
// other way to know where the list ends.
MurokErrorCode append_amounts(common::Bytes& out, std::span<const RangeIpaMlweHiddenAmountProofV5> proofs,
                              AmountAppender append_amount) {
  for (const RangeIpaMlweHiddenAmountProofV5& p : proofs)
    if (MurokErrorCode rc = append_amount(out, p); rc != MUROK_OK) return rc;
  return MUROK_OK;
}

// The balance opening and the four closing digests, common to every proof layout.
MurokErrorCode append_closing(common::Bytes& out, const NativeRangeIpaMlweHiddenProofV5& proof) {
  if (MurokErrorCode rc = append_zero_opening_q28_v8(out, proof.balance_opening); rc != MUROK_OK) return rc;
  return append_fields_q28_v8(out, proof.balance_digest, proof.ipa_root_digest, proof.transcript_digest,
                              proof.soundness_profile_digest);
}

// Each count stands directly before its list, so the place of n_out depends on the inputs: under
// the 14-byte v8 tag it is 22 + n_in * kAmountProofQ28Size. An empty list is written as a zero
// count without an error here, although read_proof refuses one.
MurokErrorCode encode_proof(common::Bytes& out, const NativeRangeIpaMlweHiddenProofV5& proof,
                            const ProofLayout& layout) {
  append_tag(out, layout.tag);
  append_u32_v8(out, amount_count_of(proof));
  append_u32_v8(out, static_cast<std::uint32_t>(proof.input_proofs.size()));
  MurokErrorCode rc = append_amounts(out, proof.input_proofs, layout.append_amount);
  if (rc != MUROK_OK) return rc;
  append_u32_v8(out, static_cast<std::uint32_t>(proof.output_proofs.size()));
  if ((rc = append_amounts(out, proof.output_proofs, layout.append_amount)) != MUROK_OK ||
      (rc = layout.append_amount(out, proof.fee_proof)) != MUROK_OK)
    return rc;
  return append_closing(out, proof);
}

// Reads `count` amount proofs, each into its place in the list; the records a list already holds are
// read into again, keeping the space of their own lists. The list grows as records arrive: it never
// reserves more than the remaining bytes can hold.
MurokErrorCode read_amounts(RangeQ28Cursor& cursor, std::uint32_t count, const ProofLayout& layout,
                            std::vector<RangeIpaMlweHiddenAmountProofV5>& out) {
  // Drops surplus records when the caller's list comes from a larger proof; the first `count` stay
  // and are overwritten in place.
  if (out.size() > count) out.resize(count);
  // When fewer bytes are left than one record takes, the quotient is 0, so even a count of
  // 0xFFFFFFFF reserves nothing.
  out.reserve(std::min<std::size_t>(count, cursor.remaining() / layout.amount_size));
  for (std::uint32_t i = 0; i < count; ++i) {
    // A record is added only after the ones already held are used up and the previous read
    // succeeded, so a false count grows the list by no more than the one record whose read fails.
    if (i == out.size()) out.emplace_back();
    if (MurokErrorCode rc = layout.read_amount(cursor, out[i]); rc != MUROK_OK) return rc;
  }
  return MUROK_OK;
}

// A tag of `tag.size()` bytes: -1 when fewer bytes are there, -4 when they differ.
MurokErrorCode read_tag(RangeQ28Cursor& cursor, std::string_view tag) {
  Expected<common::ByteSpan> bytes = cursor.bytes(tag.size());
  if (!bytes) return bytes.error();
  // The tag's length includes its closing zero byte, which keeps a tag from matching the start of
  // a longer one: the folded tag has a zero at byte 15 where the public-fee tag has a 'P'.
  return std::ranges::equal(*bytes, common::as_bytes(tag)) ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

// A u32 count that may not be zero: -1 when short, -4 for zero.
MurokErrorCode read_nonzero_count(RangeQ28Cursor& cursor, std::uint32_t& count) {
  if (MurokErrorCode rc = cursor.read(count); rc != MUROK_OK) return rc;
  return count == 0 ? MUROK_MP_ERR_DOMAIN : MUROK_OK;
}

// Fills the record in format order. After a failure the fields not yet reached keep what they held
// before the call, so a reused record may mix two proofs and its contents count only when the
// result is MUROK_OK.
MurokErrorCode read_proof(common::ByteSpan bytes, const ProofLayout& layout, NativeRangeIpaMlweHiddenProofV5& proof) {
  RangeQ28Cursor cursor(bytes);
  std::uint32_t n_in = 0;
  std::uint32_t n_out = 0;
  MurokErrorCode rc = read_tag(cursor, layout.tag);
  // Covers the amount count and n_in together: 21 bytes under the 14-byte v8 tag are refused here,
  // before amount_count is overwritten.
  if (rc == MUROK_OK && cursor.remaining() < 8) rc = MUROK_MP_ERR_INVALID_ARG;
  // Each step runs only if the one before it succeeded, and rc keeps the first failure. The order
  // cannot change, because each list needs its count and each count lies behind the previous list.
  if (rc != MUROK_OK || (rc = cursor.read(proof.amount_count)) != MUROK_OK ||
      (rc = read_nonzero_count(cursor, n_in)) != MUROK_OK ||
      (rc = read_amounts(cursor, n_in, layout, proof.input_proofs)) != MUROK_OK ||
      (rc = read_nonzero_count(cursor, n_out)) != MUROK_OK ||
      (rc = read_amounts(cursor, n_out, layout, proof.output_proofs)) != MUROK_OK ||
      (rc = layout.read_amount(cursor, proof.fee_proof)) != MUROK_OK ||
      (rc = read_zero_opening_q28_v8(cursor, proof.balance_opening)) != MUROK_OK)
    return rc;

  // Shortness is tested before the count, so a proof that is both cut off and miscounted reports
  // -1.
  if (cursor.remaining() < kClosingDigestsSize) return MUROK_MP_ERR_INVALID_ARG;
  // The sum is taken in 64 bits so that large counts cannot wrap round to a matching amount_count.
  // A wrong amount_count shows up only here, after all the amount proofs have been read.
  if (proof.amount_count != std::uint64_t{n_in} + n_out + 1 || cursor.remaining() > kClosingDigestsSize)
    return MUROK_MP_ERR_DOMAIN;
  return cursor.read_all(proof.balance_digest, proof.ipa_root_digest, proof.transcript_digest,
                         proof.soundness_profile_digest);
}

// Starts from an empty record and drops it on failure, so a partly read proof does not reach the
// caller.
Expected<NativeRangeIpaMlweHiddenProofV5> decode_proof(common::ByteSpan bytes, const ProofLayout& layout) {
  NativeRangeIpaMlweHiddenProofV5 proof;
  if (MurokErrorCode rc = read_proof(bytes, layout, proof); rc != MUROK_OK) return std::unexpected(rc);
  return proof;
}

}  // namespace

MurokErrorCode encode_native_range_ipa_mlwe_hidden_proof_q28_v8(common::Bytes& out,
                                                                const NativeRangeIpaMlweHiddenProofV5& proof) {
  return encode_proof(out, proof, kLayoutV8);
}

Expected<NativeRangeIpaMlweHiddenProofV5> decode_native_range_ipa_mlwe_hidden_proof_q28_v8(common::ByteSpan bytes) {
  return decode_proof(bytes, kLayoutV8);
}

MurokErrorCode read_native_range_ipa_mlwe_hidden_proof_q28_v8(common::ByteSpan bytes,
                                                              NativeRangeIpaMlweHiddenProofV5& out) {
  return read_proof(bytes, kLayoutV8, out);
}

MurokErrorCode encode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(common::Bytes& out,
                                                                        const NativeRangeIpaMlweHiddenProofV5& proof) {
  return encode_proof(out, proof, kLayoutFoldedV11);
}

Expected<NativeRangeIpaMlweHiddenProofV5> decode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(
    common::ByteSpan bytes) {
  return decode_proof(bytes, kLayoutFoldedV11);
}

// Follows encode_proof up to the end of the outputs, with inputs and outputs in the folded form.
// The amount count still includes the fee, although its record is cut down; what is left out of
// the fee proof cannot be recovered from these bytes.
MurokErrorCode encode_native_range_ipa_mlwe_hidden_proof_q28_folded_public_fee_v11(
    common::Bytes& out, const NativeRangeIpaMlweHiddenProofV5& proof) {
  append_tag(out, kRangeProofTagFoldedPublicFeeV11);
  append_u32_v8(out, amount_count_of(proof));
  append_u32_v8(out, static_cast<std::uint32_t>(proof.input_proofs.size()));
  MurokErrorCode rc = append_amounts(out, proof.input_proofs, append_amount_proof_q28_folded_v11);
  if (rc != MUROK_OK) return rc;
  append_u32_v8(out, static_cast<std::uint32_t>(proof.output_proofs.size()));
  if ((rc = append_amounts(out, proof.output_proofs, append_amount_proof_q28_folded_v11)) != MUROK_OK) return rc;
  const RangeIpaMlweHiddenAmountProofV5& fee = proof.fee_proof;
  // The short fee record is one role byte, a four-byte index, the commitment and three digests, in
  // this order and with no length or marker in front.
  out.push_back(fee.role);
  append_u32_v8(out, fee.index);
  if ((rc = append_mlwe_amount_commitment_q28_v8(out, fee.commitment)) != MUROK_OK) return rc;
  append_digest_v8(out, fee.reconstruction_opening.opening_digest);
  append_digest_v8(out, fee.opening_commitment_digest);
  append_digest_v8(out, fee.range_digest);
  return append_closing(out, proof);
}

// n_in and n_out come from the statement's fields but the commitment count from its list. They are
// not compared here, so a statement where they disagree encodes and is then refused by the
// decoder.
MurokErrorCode encode_native_range_ipa_mlwe_hidden_public_q28_v8(common::Bytes& out,
                                                                 const NativeRangeIpaMlweHiddenPublicV5& statement) {
  append_tag(out, kRangeStatementTagV8);
  append_u32_v8(out, statement.n_in);
  append_u32_v8(out, statement.n_out);
  append_u64_v8(out, statement.fee);
  out.insert(out.end(), statement.asset_id.begin(), statement.asset_id.end());
  append_digest_v8(out, statement.crs_digest);
  append_u32_v8(out, static_cast<std::uint32_t>(statement.commitments.size()));
  for (const MlweAmountCommitmentV5& c : statement.commitments)
    if (MurokErrorCode rc = append_mlwe_amount_commitment_q28_v8(out, c); rc != MUROK_OK) return rc;
  append_digest_v8(out, statement.context_digest);
  return MUROK_OK;
}

Expected<NativeRangeIpaMlweHiddenPublicV5> decode_native_range_ipa_mlwe_hidden_public_q28_v8(common::ByteSpan bytes) {
  RangeQ28Cursor cursor(bytes);
  NativeRangeIpaMlweHiddenPublicV5 s;
  if (MurokErrorCode rc = read_tag(cursor, kRangeStatementTagV8); rc != MUROK_OK) return std::unexpected(rc);
  // Compares the whole input, tag included, with the 96-byte header. It has to stand before the
  // header read, whose result is dropped on the strength of this check.
  if (bytes.size() < kStatementHeaderSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  std::uint32_t count = 0;
  (void)cursor.read_all(s.n_in, s.n_out, s.fee, s.asset_id, s.crs_digest, count);  // the header is there
  // Widening matters: with n_in and n_out both 0x80000000 a 32-bit sum plus 1 would wrap to 1 and
  // agree with a count of 1, while the 64-bit sum is 4294967297 and is refused.
  if (count == 0 || count != std::uint64_t{s.n_in} + s.n_out + 1) return std::unexpected(MUROK_MP_ERR_DOMAIN);

  // Bounded by the bytes left as in read_amounts, because a consistent count can still be far
  // larger than the input.
  s.commitments.reserve(std::min<std::size_t>(count, cursor.remaining() / kAmountCommitmentQ28Size));
  for (std::uint32_t i = 0; i < count; ++i) {
    Expected<MlweAmountCommitmentV5> c = decode_mlwe_amount_commitment_q28_v8(cursor);
    if (!c) return std::unexpected(c.error());
    s.commitments.push_back(std::move(*c));
  }
  // Exactly the context digest may remain. These two checks also ensure that the last read, whose
  // result is dropped, has its 32 bytes.
  if (cursor.remaining() < 32) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (cursor.remaining() > 32) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  (void)cursor.read(s.context_digest);
  return s;
}

// For 64 bits the sum is 662082 + 51225 + 24588 = 737895 plus the zero opening; compact gives
// 77831 plus the zero opening, whatever the bit count.
std::uint64_t hidden_amount_aggregated_estimated_wire_bytes_v7(std::uint64_t bit_count, bool compact) {
  return (compact ? 2018 : 10314 * bit_count + 1986) + 5 * 10245 + 2 * 12294 +
         mlwe_zero_opening_estimated_wire_bytes_v7();
}

// The bit count is the length of bit_commitments, so a proof decoded from the folded form, which
// carries none, counts as zero bits and its first term falls to 1986 unless `compact` is set.
std::uint64_t native_range_ipa_mlwe_hidden_aggregated_bitness_v7_estimated_wire_bytes(
    const NativeRangeIpaMlweHiddenProofV5& proof, bool compact, bool public_fee) {
  constexpr std::uint64_t z = mlwe_zero_opening_estimated_wire_bytes_v7();
  const auto amount = [compact](const RangeIpaMlweHiddenAmountProofV5& p) {
    return hidden_amount_aggregated_estimated_wire_bytes_v7(p.bit_commitments.size(), compact);
  };
  std::uint64_t total = 4;
  for (const auto& p : proof.input_proofs) total += amount(p);
  for (const auto& p : proof.output_proofs) total += amount(p);
  // The public-fee term holds a zero opening of its own, so with the one added at the end for the
  // balance such a total contains two outside the amount terms.
  total += public_fee ? 10245 + z + 106 : amount(proof.fee_proof);
  return total + z + 128;
}

// An amount with 64 bits counts 110062 + 292416 = 402478, so four of them come to 1609912 and the
// whole proof to 1624500.
std::uint64_t native_range_ipa_mlwe_hidden_q28_coeff_compressed_estimated_wire_bytes_v8(
    const NativeRangeIpaMlweHiddenProofV5& proof, bool compact, bool public_fee) {
  const auto amount = [compact](const RangeIpaMlweHiddenAmountProofV5& p) -> std::uint64_t {
    return compact ? 110062 : 110062 + 4569 * std::uint64_t{p.bit_commitments.size()};
  };
  std::uint64_t total = 4;
  for (const auto& p : proof.input_proofs) total += amount(p);
  for (const auto& p : proof.output_proofs) total += amount(p);
  total += public_fee ? 19062 : amount(proof.fee_proof);
  return total + 14584;
}

}  // namespace murok::proofs::native
