/*
 * Writes and reads the byte form of vector commitment roots, linear openings, hidden vector
 * inner-product proofs and lists of 64-bit values. Writers append to a growing buffer, while
 * readers consume a cursor in the same field order and stop at the first error. The two sides are
 * not equally strict: readers insist on fixed versions, lengths and counts, whereas writers encode
 * whatever the value holds. Each decode function passes its reader to read_new, so both ways of
 * reading share the same checks.
 */
#include "murokcore/proofs/native/vector_commitment_q28.h"

namespace murok::proofs::native {
namespace {

using lattice::vector_commitment::Entry;
using lattice::vector_commitment::LatticeVectorIpaRoundV13;

void append_digest_list(common::Bytes& out, const std::vector<Digest32>& digests) {
  append_u32_v8(out, static_cast<std::uint32_t>(digests.size()));
  for (const Digest32& d : digests) append_digest_v8(out, d);
}

// An entry may fail to encode, and the count and earlier entries are not removed from the buffer
// when that happens. The caller should drop the output on any error.
MurokErrorCode append_entry_list(common::Bytes& out, const std::vector<Entry>& values) {
  append_u32_v8(out, static_cast<std::uint32_t>(values.size()));
  for (const Entry& v : values)
    if (const MurokErrorCode rc = append_polyvec_q28_v8(out, v); rc != MUROK_OK) return rc;
  return MUROK_OK;
}

// A u32 count that must equal `expected` (-4 otherwise), then that many fields.
template <typename T>
MurokErrorCode read_counted(RangeQ28Cursor& cursor, std::uint32_t expected, std::vector<T>& out) {
  std::uint32_t count = 0;
  if (const MurokErrorCode rc = cursor.read(count); rc != MUROK_OK) return rc;
  // Compared before the resize, so a count taken from the input never sets the size of an
  // allocation. A count of 4294967295, for example, returns here with the vector untouched.
  if (count != expected) return MUROK_MP_ERR_DOMAIN;
  out.resize(expected);
  for (T& item : out)
    if (const MurokErrorCode rc = cursor.read(item); rc != MUROK_OK) return rc;
  return MUROK_OK;
}

}  // namespace

// Values are reduced as they are written, so two lists whose entries reduce to the same numbers
// give the same bytes. The length is written as it is, though the reader takes only
// kCbitVectorLength.
void append_u64_vec_q28_v13(common::Bytes& out, std::span<const std::uint64_t> list) {
  append_u32_v8(out, static_cast<std::uint32_t>(list.size()));
  for (std::uint64_t v : list) append_u64_v8(out, lattice::barrett_reduce(v));
}

MurokErrorCode read_u64_vec_q28_v13(RangeQ28Cursor& cursor, std::vector<std::uint64_t>& list) {
  if (const MurokErrorCode rc = read_counted(cursor, kCbitVectorLength, list); rc != MUROK_OK) return rc;
  // A word outside the reduced range is not refused but replaced by its reduction, so encoding the
  // list again may give other bytes than were read.
  for (std::uint64_t& v : list) v = lattice::barrett_reduce(v);
  return MUROK_OK;
}

Expected<std::vector<std::uint64_t>> decode_u64_vec_q28_v13(RangeQ28Cursor& cursor) {
  return read_new<std::vector<std::uint64_t>>(cursor, read_u64_vec_q28_v13);
}

// The field order must stay in step with the reader below, as no field carries a tag that would
// reveal a mismatch.
MurokErrorCode append_vector_commitment_root_q28_v12(common::Bytes& out, const VectorCommitmentRootV12& root) {
  return append_fields_q28_v8(out, root.version, root.length, root.root_value, root.vector_digest,
                              root.root_crs_digest, root.root_digest);
}

MurokErrorCode read_vector_commitment_root_q28_v12(RangeQ28Cursor& cursor, VectorCommitmentRootV12& root) {
  // Version and length are read and tested on their own first, so a root of another kind is
  // refused before its remaining fields are consumed.
  if (MurokErrorCode rc = cursor.read_all(root.version, root.length); rc != MUROK_OK) return rc;
  if (root.version != lattice::vector_commitment::kRootVersion || root.length != kCbitVectorLength)
    return MUROK_MP_ERR_DOMAIN;
  // The digests are only loaded; this function does not compare them with the value they
  // accompany.
  return cursor.read_all(root.root_value, root.vector_digest, root.root_crs_digest, root.root_digest);
}

Expected<VectorCommitmentRootV12> decode_vector_commitment_root_q28_v12(RangeQ28Cursor& cursor) {
  return read_new<VectorCommitmentRootV12>(cursor, read_vector_commitment_root_q28_v12);
}

MurokErrorCode append_vector_opening_q28_v12(common::Bytes& out, const VectorLinearOpeningV12& opening) {
  return append_fields_q28_v8(out, opening.length, opening.coefficients_digest, opening.value, opening.value_digest,
                              opening.opening_digest);
}

MurokErrorCode read_vector_opening_q28_v12(RangeQ28Cursor& cursor, VectorLinearOpeningV12& opening) {
  if (MurokErrorCode rc = cursor.read(opening.length); rc != MUROK_OK) return rc;
  // An opening has no version field, so the length is the only thing tested here.
  if (opening.length != kCbitVectorLength) return MUROK_MP_ERR_DOMAIN;
  return cursor.read_all(opening.coefficients_digest, opening.value, opening.value_digest, opening.opening_digest);
}

Expected<VectorLinearOpeningV12> decode_vector_opening_q28_v12(RangeQ28Cursor& cursor) {
  return read_new<VectorLinearOpeningV12>(cursor, read_vector_opening_q28_v12);
}

MurokErrorCode append_hidden_vector_ipa_q28_v13(common::Bytes& out, const LatticeVectorMultiOpeningIpaProofV13& proof) {
  (void)append_fields_q28_v8(out, proof.version, proof.length, proof.claim_count, proof.params_digest,
                             proof.shape_digest, proof.bounds_digest);  // integers and digests: cannot fail
  append_digest_list(out, proof.coefficient_digests);
  append_digest_list(out, proof.value_digests);
  append_u32_v8(out, static_cast<std::uint32_t>(proof.rounds.size()));
  // Left entries, right entries, then the challenge, which is written as held. An error in a later
  // round leaves the earlier rounds in the buffer.
  for (const LatticeVectorIpaRoundV13& round : proof.rounds) {
    if (const MurokErrorCode rc = append_entry_list(out, round.left); rc != MUROK_OK) return rc;
    if (const MurokErrorCode rc = append_entry_list(out, round.right); rc != MUROK_OK) return rc;
    append_u64_v8(out, round.challenge);
  }
  return append_fields_q28_v8(out, proof.final_value, proof.proof_digest);
}

// Every count in the encoding is fixed, so the input can only confirm the sizes, not choose them.
// On an error the proof may be partly filled and should not be used.
MurokErrorCode read_hidden_vector_ipa_q28_v13(RangeQ28Cursor& cursor, LatticeVectorMultiOpeningIpaProofV13& proof) {
  MurokErrorCode rc = cursor.read_all(proof.version, proof.length, proof.claim_count);
  if (rc != MUROK_OK) return rc;
  if (proof.version != lattice::vector_commitment::kIpaVersion || proof.length != kCbitVectorLength ||
      proof.claim_count != kHiddenVectorClaims)
    return MUROK_MP_ERR_DOMAIN;
  if ((rc = cursor.read_all(proof.params_digest, proof.shape_digest, proof.bounds_digest)) != MUROK_OK ||
      (rc = read_counted(cursor, kHiddenVectorClaims, proof.coefficient_digests)) != MUROK_OK ||
      (rc = read_counted(cursor, kHiddenVectorClaims, proof.value_digests)) != MUROK_OK)
    return rc;

  std::uint32_t rounds = 0;
  if ((rc = cursor.read(rounds)) != MUROK_OK) return rc;
  // Tested before the resize for the same reason as in read_counted, which cannot serve here
  // because a round is made of two counted lists and a challenge.
  if (rounds != kHiddenVectorRounds) return MUROK_MP_ERR_DOMAIN;
  proof.rounds.resize(kHiddenVectorRounds);
  for (LatticeVectorIpaRoundV13& round : proof.rounds) {
    std::uint64_t challenge = 0;
    if ((rc = read_counted(cursor, kHiddenVectorClaims, round.left)) != MUROK_OK ||
        (rc = read_counted(cursor, kHiddenVectorClaims, round.right)) != MUROK_OK ||
        (rc = cursor.read(challenge)) != MUROK_OK)
      return rc;
    round.challenge = lattice::barrett_reduce(challenge);
    // The test follows the reduction so that it also catches nonzero words that reduce to zero,
    // such as the modulus itself.
    if (round.challenge == 0) return MUROK_MP_ERR_DOMAIN;
  }
  // Reading ends at the proof digest and leaves the cursor there, so whether more bytes may follow
  // is for the caller to decide.
  return cursor.read_all(proof.final_value, proof.proof_digest);
}

Expected<LatticeVectorMultiOpeningIpaProofV13> decode_hidden_vector_ipa_q28_v13(RangeQ28Cursor& cursor) {
  return read_new<LatticeVectorMultiOpeningIpaProofV13>(cursor, read_hidden_vector_ipa_q28_v13);
}

}  // namespace murok::proofs::native
