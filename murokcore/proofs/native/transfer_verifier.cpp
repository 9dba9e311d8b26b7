/*
 * Checks a native transfer proof by tying its separately proved parts to one public statement.
 * Cheap shape and notes-digest comparisons come first, then the membership and range proofs, then
 * one consistency check for each output, and last the profile and transcript digests. The
 * statement digest feeds the transcript digest, which callers can also compute on their own, as
 * the tests do to reseal an altered pair. The order matters: the output loop indexes several lists
 * by position and relies on the earlier steps for their lengths.
 */
#include "murokcore/proofs/native/transfer_verifier.h"

#include "murokcore/proofs/native/hidden_range_verifier.h"
#include "murokcore/proofs/native/log_membership.h"
#include "murokcore/proofs/native/transfer_digests.h"

namespace murok::proofs::native {
namespace {

constexpr MurokErrorCode kRefused = MUROK_MP_ERR_INVALID_PROOF;

// The equal counts are what let the output loop index notes, consistency proofs and commitments
// with one k and no bounds check. The action commitment, fee and asset id are each stored twice,
// so they are compared here to keep the sub-proofs on the same transfer as the outer statement.
bool shape_holds(const NativeTransferPublicInputsV6& pub, const NativeTransferProofV6& proof) {
  const std::size_t n = pub.output_commitments.size();
  return pub.output_notes.size() == n && proof.note_consistency.size() == n &&
         pub.action_commitment == pub.membership_public.action_commitment && pub.fee == pub.range_public.fee &&
         pub.asset_id == pub.range_public.asset_id && pub.range_public.n_out == n;
}

// The order and width of the fields are part of the digest, so moving or resizing one changes
// every transcript. Fee and asset id go in from both the outer and the range statement; nothing
// here compares the copies, as shape_holds does that.
Digest statement_digest(const NativeTransferPublicInputsV6& pub) {
  const LogMembershipPublicV3& membership = pub.membership_public;
  const NativeRangeIpaMlweHiddenPublicV5& range = pub.range_public;
  DigestBuilder digest(kTransferProofLabel);
  digest.u32(pub.network_id)
      .u64(pub.statement_word)
      .raw(pub.asset_id)
      .raw(pub.action_commitment)
      .u64(pub.fee)
      .raw(membership.ring_root)
      .raw(membership.nullifier)
      .raw(lattice::image_array(membership.linking_tag))
      .raw(lattice::image_array(membership.masked_anchor))
      .raw(membership.notes_digest)
      .u32(range.n_in)
      .u32(range.n_out)
      .u64(range.fee)
      .raw(range.asset_id)
      .raw(range.crs_digest)
      .raw(range.context_digest)
      .u64(range.commitments.size());
  // The record count is hashed just before this loop, which fixes where the list ends. With one
  // input, two outputs and the fee, the count is 4 and four groups of five fields follow.
  for (const lattice::MlweAmountCommitmentV5& record : range.commitments)
    digest.u8(record.role)
        .u32(record.index)
        .raw(lattice::image_array(record.commitment))
        .raw(record.commitment_digest)
        .raw(record.crs_digest);
  digest.u64(pub.output_commitments.size());
  for (const PolyVec<2>& commitment : pub.output_commitments) digest.raw(lattice::image_array(commitment));
  return digest.raw(output_notes_digest_v6(pub.output_notes)).prefixed(pub.extra_public_data).finalize();
}

}  // namespace

MurokErrorCode verify_output_note_consistency_proof_v1(std::uint32_t network_id, std::uint64_t statement_word,
                                                       const Digest& action_commitment,
                                                       const lattice::MlweAmountCommitmentV5& amount_record,
                                                       const PolyVec<2>& output_commitment,
                                                       const EncryptedNoteEnvelope& note,
                                                       const OutputNoteConsistencyProofV1& proof,
                                                       common::ByteSpan extra_public_data) {
  // An empty ciphertext must be refused here, because digests recomputed over such a note could
  // still agree with a proof made for it.
  if (note.context.size() != 32 || note.aead_ciphertext.empty()) return kRefused;
  const auto image = lattice::image_array(output_commitment);
  // Index and asset id are taken from the proof itself, so this function alone does not show that
  // they fit the output's position or the transfer's asset. The caller compares both before
  // calling.
  const Digest context = build_note_encryption_context(network_id, statement_word, proof.output_index, proof.asset_id,
                                                       action_commitment, image, extra_public_data);
  const Digest commitment_digest = digest_polyvec(kOutputCommitmentLabel, output_commitment);
  const Digest envelope_digest = digest_note_envelope(note);
  const Digest& amount_digest = amount_record.commitment_digest;
  // Each digest feeds the next: the context and envelope digest enter this one, and this one
  // enters the same-amount binding.
  const Digest note_amount_digest =
      note_amount_commitment_digest_v6(amount_digest, commitment_digest, envelope_digest, context);
  const Digest same_amount = same_amount_binding_digest_v6(amount_digest, commitment_digest, note_amount_digest,
                                                           proof.payload_digest, proof.opening_binding);
  // Starting from a copy leaves the fields that cannot be recomputed equal to the proof's, so the
  // comparison below turns on the derived ones. The consistency digest has to be set last, since
  // it is taken over the other updated fields.
  OutputNoteConsistencyProofV1 recomputed = proof;
  recomputed.commitment_digest = commitment_digest;
  recomputed.amount_commitment_digest = amount_digest;
  recomputed.note_amount_digest = note_amount_digest;
  recomputed.same_amount_binding = same_amount;
  recomputed.encryption_context = context;
  recomputed.envelope_digest = envelope_digest;
  recomputed.consistency_digest = output_note_consistency_digest_v1(recomputed);
  // The note carries its own copy of the context, which the comparison of the two proof structs
  // does not look at.
  const bool note_context_matches = std::ranges::equal(note.context, context);
  return note_context_matches && recomputed == proof ? MUROK_OK : kRefused;
}

// Hashes the sub-proofs' digests as the proof states them and checks none of them, so a matching
// result means something only after the sub-verifiers have accepted.
Digest native_transfer_transcript_digest_v6(const NativeTransferPublicInputsV6& pub,
                                            const NativeTransferProofV6& proof) {
  const NativeRangeIpaMlweHiddenProofV5& range = proof.range_proof;
  DigestBuilder digest(kTransferProofLabel);
  digest.raw(statement_digest(pub))
      .raw(proof.membership_proof.transcript_digest)
      .raw(proof.membership_proof.fold.fold_transcript_digest)
      .raw(range.transcript_digest)
      .raw(range.ipa_root_digest)
      .raw(range.balance_digest)
      .raw(range.balance_opening.opening_digest)
      .u64(proof.note_consistency.size());
  for (const OutputNoteConsistencyProofV1& c : proof.note_consistency) digest.raw(c.consistency_digest);
  return digest.raw(proof.profile_digest).finalize();
}

MurokErrorCode verify_native_transfer_proof_v6_with_ring(const NativeTransferPublicInputsV6& pub,
                                                         const NativeTransferProofV6& proof, Ring ring,
                                                         const MembershipBoundParams& params) {
  if (!shape_holds(pub, proof)) return kRefused;
  // The membership statement holds only a digest of the notes, so this comparison is what links
  // the actual notes to it.
  if (output_notes_digest_v6(pub.output_notes) != pub.membership_public.notes_digest) return kRefused;
  if (MurokErrorCode rc = verify_log_membership_v3_with_ring(ring, pub.membership_public, proof.membership_proof, params);
      rc != MUROK_OK)
    return rc;
  const NativeRangeIpaMlweHiddenPublicV5& range = pub.range_public;
  if (MurokErrorCode rc = verify_native_range_ipa_mlwe_hidden_proof_v5(range, proof.range_proof, range.context_digest);
      rc != MUROK_OK)
    return rc;
  // The range verifier has checked that the records are the n_in inputs, the n_out outputs and the
  // fee; the output records are read by position below.
  const std::span<const lattice::MlweAmountCommitmentV5> output_records = range.output_commitments();
  for (std::size_t k = 0; k < pub.output_commitments.size(); ++k) {
    const OutputNoteConsistencyProofV1& consistency = proof.note_consistency[k];
    // Stops valid consistency proofs from being reordered: if proofs 0 and 1 are swapped, k = 0
    // meets output index 1 and is refused.
    if (consistency.output_index != k || consistency.asset_id != pub.asset_id) return kRefused;
    if (MurokErrorCode rc = verify_output_note_consistency_proof_v1(
            pub.network_id, pub.statement_word, pub.action_commitment, output_records[k], pub.output_commitments[k],
            pub.output_notes[k], consistency, pub.extra_public_data);
        rc != MUROK_OK)
      return rc;
  }
  if (proof.profile_digest != proof_profile_digest_v6()) return kRefused;
  // Recomputed from the full statement and proof, so a change to a hashed field that passed the
  // earlier checks still shows up here.
  return native_transfer_transcript_digest_v6(pub, proof) == proof.transcript_digest ? MUROK_OK : kRefused;
}

}  // namespace murok::proofs::native
