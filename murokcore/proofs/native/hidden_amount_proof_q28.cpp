/*
 * Writes and reads one hidden-amount proof as a flat byte record, with or without its 64 bit
 * commitments. One private encoder and one private decoder walk the fields in the same order, and
 * the BitForm argument decides what stands at the bit count: 64 and the commitments, or 0 and
 * nothing. The public functions pick the form, and the explicit encoder also checks the list
 * length first. A field added to one walk must be added to the other at the same place, or later
 * fields are misread.
 */
#include "murokcore/proofs/native/hidden_amount_proof_q28.h"

namespace murok::proofs::native {
namespace {

// The two forms differ only in whether the bit commitments travel.
enum class BitForm { kExplicit, kFolded };

MurokErrorCode append_amount_proof(common::Bytes& out, const RangeIpaMlweHiddenAmountProofV5& p, BitForm form) {
  MurokErrorCode rc = MUROK_OK;
  out.push_back(p.role);
  append_u32_v8(out, p.index);
  if ((rc = append_mlwe_amount_commitment_q28_v8(out, p.commitment)) != MUROK_OK) return rc;
  if (form == BitForm::kExplicit) {
    append_u32_v8(out, kAmountBits);
    // The loop follows the list's real length while the count above is the constant 64, so the
    // caller must have checked that they agree.
    for (const MlweAmountCommitmentV5& bit : p.bit_commitments)
      if ((rc = append_mlwe_amount_commitment_q28_v8(out, bit)) != MUROK_OK) return rc;
  } else {
    // Both forms keep a count here, so a decoder stops on the other form's bytes: it finds 0 where
    // it wants 64, or 64 where it wants 0.
    append_u32_v8(out, 0);
  }
  append_digest_v8(out, p.bitness_digest);
  if ((rc = append_bitness_aggregated_q28_v8(out, p.bitness)) != MUROK_OK ||
      (rc = append_folded_cbit_binding_q28_v11_compact(out, p.folded_binding)) != MUROK_OK)
    return rc;
  append_digest_v8(out, p.limb_reconstruction_digest);
  if ((rc = append_zero_opening_q28_v8(out, p.reconstruction_opening)) != MUROK_OK) return rc;
  append_digest_v8(out, p.cbit_root);
  append_u32_v8(out, kFoldRounds);
  for (const RangeFoldLayerV5& layer : p.layers) {
    append_digest_v8(out, layer.layer_digest);
    append_digest_v8(out, layer.challenge_seed);
    append_digest_v8(out, layer.accumulator_digest);
    append_u32_v8(out, layer.remaining_len);
  }
  return append_fields_q28_v8(out, p.final_commitment_digest, p.opening_commitment_digest, p.value_norm_bound,
                              p.blinding_norm_bound, p.range_digest);
}

// Reads a u32 count that must equal `expected`: -1 when short, -4 when it differs.
MurokErrorCode read_fixed_count(RangeQ28Cursor& cursor, std::uint32_t expected) {
  std::uint32_t count = 0;
  if (MurokErrorCode rc = cursor.read(count); rc != MUROK_OK) return rc;
  return count == expected ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

MurokErrorCode read_amount_proof(RangeQ28Cursor& cursor, BitForm form, RangeIpaMlweHiddenAmountProofV5& p) {
  MurokErrorCode rc = MUROK_OK;
  // The || chain runs left to right and stops at the first failure, so the order of the calls is
  // the byte order of the record.
  if ((rc = cursor.read_all(p.role, p.index)) != MUROK_OK ||
      (rc = read_mlwe_amount_commitment_q28_v8(cursor, p.commitment)) != MUROK_OK ||
      (rc = read_fixed_count(cursor, form == BitForm::kExplicit ? kAmountBits : 0)) != MUROK_OK)
    return rc;
  // The size comes from the form and not from the input; in the folded form this also empties the
  // list of a reused record.
  p.bit_commitments.resize(form == BitForm::kExplicit ? kAmountBits : 0);
  for (MlweAmountCommitmentV5& bit : p.bit_commitments)
    if ((rc = read_mlwe_amount_commitment_q28_v8(cursor, bit)) != MUROK_OK) return rc;
  if ((rc = cursor.read(p.bitness_digest)) != MUROK_OK ||
      (rc = read_bitness_aggregated_q28_v8(cursor, p.bitness)) != MUROK_OK ||
      (rc = read_folded_cbit_binding_q28_v11(cursor, p.folded_binding)) != MUROK_OK ||
      (rc = cursor.read(p.limb_reconstruction_digest)) != MUROK_OK ||
      (rc = read_zero_opening_q28_v8(cursor, p.reconstruction_opening)) != MUROK_OK ||
      (rc = cursor.read(p.cbit_root)) != MUROK_OK || (rc = read_fixed_count(cursor, kFoldRounds)) != MUROK_OK)
    return rc;
  for (RangeFoldLayerV5& layer : p.layers)
    if ((rc = cursor.read_all(layer.layer_digest, layer.challenge_seed, layer.accumulator_digest,
                              layer.remaining_len)) != MUROK_OK)
      return rc;
  return cursor.read_all(p.final_commitment_digest, p.opening_commitment_digest, p.value_norm_bound,
                         p.blinding_norm_bound, p.range_digest);
}

}  // namespace

MurokErrorCode append_amount_proof_q28_v8(common::Bytes& out, const RangeIpaMlweHiddenAmountProofV5& proof) {
  // With 63 commitments the record would still announce 64, and a reader would take the bitness
  // bytes for the last commitment.
  if (proof.bit_commitments.size() != kAmountBits) return MUROK_MP_ERR_INVALID_PROOF;
  return append_amount_proof(out, proof, BitForm::kExplicit);
}

MurokErrorCode read_amount_proof_q28_v8(RangeQ28Cursor& cursor, RangeIpaMlweHiddenAmountProofV5& out) {
  return read_amount_proof(cursor, BitForm::kExplicit, out);
}

Expected<RangeIpaMlweHiddenAmountProofV5> decode_amount_proof_q28_v8(RangeQ28Cursor& cursor) {
  return read_new<RangeIpaMlweHiddenAmountProofV5>(cursor, read_amount_proof_q28_v8);
}

MurokErrorCode append_amount_proof_q28_folded_v11(common::Bytes& out, const RangeIpaMlweHiddenAmountProofV5& proof) {
  // The list length does not matter here because the bits are not written.
  return append_amount_proof(out, proof, BitForm::kFolded);
}

MurokErrorCode read_amount_proof_q28_folded_v11(RangeQ28Cursor& cursor, RangeIpaMlweHiddenAmountProofV5& out) {
  return read_amount_proof(cursor, BitForm::kFolded, out);
}

Expected<RangeIpaMlweHiddenAmountProofV5> decode_amount_proof_q28_folded_v11(RangeQ28Cursor& cursor) {
  return read_new<RangeIpaMlweHiddenAmountProofV5>(cursor, read_amount_proof_q28_folded_v11);
}

}  // namespace murok::proofs::native
