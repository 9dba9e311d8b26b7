/*
 * Writes a bitness proof to bytes and reads it back. Reader and writer list the fields separately
 * and in the same order, so a change to one list needs the same change in the other.
 */
#include "murokcore/proofs/native/bitness_aggregation_q28.h"

namespace murok::proofs::native {

MurokErrorCode append_bitness_aggregated_q28_v8(common::Bytes& out, const BitnessAggregatedProofV7& proof) {
  // The count is written as the list has it, even 63, but the reader accepts only 64, so such an
  // encoding cannot be read back.
  const MurokErrorCode rc = append_fields_q28_v8(out, proof.t_seed, proof.t0, proof.t1, proof.z0, proof.e0, proof.z1,
                                                 proof.e1, static_cast<std::uint32_t>(proof.challenge_splits.size()));
  if (rc != MUROK_OK) return rc;
  for (const ChallengeSplit& pair : proof.challenge_splits) {
    append_u64_v8(out, pair.c0);
    append_u64_v8(out, pair.c1);
  }
  return append_fields_q28_v8(out, proof.witness_linf, proof.error_linf, proof.digest);
}

// After an error proof may be partly overwritten, so use it only when MUROK_OK is returned.
MurokErrorCode read_bitness_aggregated_q28_v8(RangeQ28Cursor& cursor, BitnessAggregatedProofV7& proof) {
  std::uint32_t count = 0;
  MurokErrorCode rc =
      cursor.read_all(proof.t_seed, proof.t0, proof.t1, proof.z0, proof.e0, proof.z1, proof.e1, count);
  if (rc != MUROK_OK) return rc;
  if (count != kAmountBits) return MUROK_MP_ERR_DOMAIN;
  proof.challenge_splits.resize(kAmountBits);
  for (ChallengeSplit& pair : proof.challenge_splits)
    if ((rc = cursor.read_all(pair.c0, pair.c1)) != MUROK_OK) return rc;
  return cursor.read_all(proof.witness_linf, proof.error_linf, proof.digest);
}

Expected<BitnessAggregatedProofV7> decode_bitness_aggregated_q28_v8(RangeQ28Cursor& cursor) {
  return read_new<BitnessAggregatedProofV7>(cursor, read_bitness_aggregated_q28_v8);
}

}  // namespace murok::proofs::native
