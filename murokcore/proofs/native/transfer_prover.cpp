/*
 * Builds a complete transfer proof from one request and returns it only after the verifier accepts
 * it. The linking tag, nullifier and notes digest come first, because the membership claim, the
 * range context and the blinding seed are built from them. The membership proof and the range
 * proof follow, then one consistency record per output that takes its amount digest from the
 * finished range statement. Only then are the request's vectors moved into the public inputs, and
 * the transcript digest closes the pair. The steps share no state beyond the request, so their
 * order is what keeps each value available when it is read.
 */
#include "murokcore/proofs/native/transfer_prover.h"

#include <algorithm>
#include <utility>

#include "common/secret.h"
#include "murokcore/lattice/modq.h"
#include "murokcore/proofs/native/hidden_range_prover.h"
#include "murokcore/proofs/native/log_membership_prover.h"
#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/native/polyvec_digest.h"
#include "murokcore/proofs/native/transfer_digests.h"
#include "murokcore/proofs/native/transfer_verifier.h"
#include "murokcore/proofs/module_lwe.h"
#include "primitives/blake3.h"

namespace murok::proofs::native {

// The order and width of the fields fix the seed, so a changed field order changes every range
// proof. Both lists are preceded by their count, which keeps one amount more from reading like the
// field after it: amounts 600 and 390 enter as 2, 600, 390. It reads the commitments and extra
// data, so it has to run before they are moved out of the request.
lattice::Seed derive_range_blinding_seed_v6(const NativeTransferProverInputsV6& in, const Digest& notes_digest) {
  DigestBuilder digest(kRangeBlindingSeedLabel);
  digest.u32(in.network_id)
      .u64(in.statement_word)
      .raw(in.asset_id)
      .raw(in.action_commitment)
      .u64(in.input_amount)
      .u64(in.output_amounts.size());
  for (std::uint64_t amount : in.output_amounts) digest.u64(amount);
  digest.u64(in.fee).u64(in.output_commitments.size());
  for (const PolyVec<2>& commitment : in.output_commitments) digest.raw(lattice::image_array(commitment));
  // This flat image is a second copy of the spend secret, so it gets its own wipe on scope exit.
  auto secret_image = lattice::image_array(in.spend_secret);
  const common::ZeroOnExit wipe_image(secret_image);
  digest.raw(notes_digest).raw(in.same_witness_seed).raw(secret_image).raw(in.masking_seed).prefixed(
      in.extra_public_data);
  return digest.finalize();
}

// The digests form a chain, so the order of the assignments matters: the payload digest and
// opening binding take the amount, the note-amount digest takes the public digests, and the
// same-amount binding takes all of these.
OutputNoteConsistencyProofV1 build_output_note_consistency_proof_v1(const OutputNoteOpeningV1& o,
                                                                    const Digest& amount_commitment_digest) {
  const auto image = lattice::image_array(o.commitment);
  OutputNoteConsistencyProofV1 p{.output_index = o.output_index,
                                 .asset_id = o.asset_id,
                                 .commitment_digest = digest_polyvec(kOutputCommitmentLabel, o.commitment),
                                 .amount_commitment_digest = amount_commitment_digest,
                                 .encryption_context = o.encryption_context,
                                 .envelope_digest = digest_note_envelope(o.note)};
  p.payload_digest =
      primitives::blake3(build_canonical_note_payload(o.asset_id, o.amount, image, o.extra_public_data));
  p.opening_binding = output_commitment_opening_binding_digest(o.commitment, o.asset_id, o.amount, o.encryption_context);
  p.note_amount_digest = note_amount_commitment_digest_v6(p.amount_commitment_digest, p.commitment_digest,
                                                          p.envelope_digest, p.encryption_context);
  p.same_amount_binding = same_amount_binding_digest_v6(p.amount_commitment_digest, p.commitment_digest,
                                                        p.note_amount_digest, p.payload_digest, p.opening_binding);
  // Runs last because it hashes the record itself; a field set after this point would not be
  // covered.
  p.consistency_digest = output_note_consistency_digest_v1(p);
  return p;
}

namespace {

// The consistency proof of output k, or -1 / -2 for a note that is malformed or sealed under
// another context.
Expected<OutputNoteConsistencyProofV1> prove_output_consistency(const NativeTransferProverInputsV6& in,
                                                                const lattice::MlweAmountCommitmentV5& amount_record,
                                                                std::uint64_t k) {
  const EncryptedNoteEnvelope& note = in.output_notes[k];
  // A context of the wrong length is refused here as a bad argument; a 32-byte context with the
  // wrong content gets the proof error below.
  if (note.aead_ciphertext.empty() || note.context.size() != 32) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  const PolyVec<2>& commitment = in.output_commitments[k];
  // The position k is part of the context, so a note sealed for output 0 and placed at output 1
  // does not match even if everything else agrees.
  const Digest context = build_note_encryption_context(in.network_id, in.statement_word, k, in.asset_id,
                                                       in.action_commitment, lattice::image_array(commitment),
                                                       in.extra_public_data);
  if (!std::ranges::equal(context, note.context)) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);
  return build_output_note_consistency_proof_v1(
      {k, in.asset_id, commitment, in.output_amounts[k], note, context, in.extra_public_data},
      amount_record.commitment_digest);
}

}  // namespace

PolyVec<2> select_ring_member_constant_time(Ring ring, std::uint64_t index) {
  PolyVec<2> selected;
  for (std::uint64_t j = 0; j < kRingSize; ++j) {
    // All ones exactly when j == index; the barrier inside keeps it a mask, not a branch.
    const std::uint64_t take = ~lattice::ct::mask_if_nonzero(j ^ index);
    for (std::size_t p = 0; p < 2; ++p) {
      const lattice::Poly& member = ring[j][p];
      lattice::Poly& out = selected[p];
      for (std::size_t i = 0; i < lattice::kN; ++i)
        out.coeffs[i] = lattice::ct::select(take, member.coeffs[i], out.coeffs[i]);
      // The domain tag travels with the coefficients, so the result keeps the tag of the member it
      // came from.
      out.domain = static_cast<std::uint8_t>(lattice::ct::select(take, member.domain, out.domain));
    }
  }
  return selected;
}

Expected<NativeTransferProofPairV6> build_native_transfer_proof_v6(NativeTransferProverInputsV6 in) {
  const std::size_t n = in.output_amounts.size();
  // Equal counts are what allow the later loop to index amounts, commitments and notes with one k.
  if (n == 0 || in.output_commitments.size() != n || in.output_notes.size() != n)
    return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (!lattice::validate_polyvec_coeff_domain(in.spend_secret)) return std::unexpected(MUROK_MP_ERR_DOMAIN);

  // The linking tag, the nullifier over it and the notes digest.
  const Expected<PolyVec<2>> linking_tag = derive_linking_tag(in.spend_secret);
  if (!linking_tag) return std::unexpected(linking_tag.error());
  const Digest nullifier =
      native_transfer_nullifier_v6(in.network_id, in.statement_word, in.action_commitment, in.asset_id, *linking_tag);
  const Digest notes_digest = output_notes_digest_v6(in.output_notes);

  // The spent leaf must be the ring member at real_index; found and compared in constant time.
  const Expected<PolyVec<2>> leaf = derive_native_membership_selected_commitment(in.spend_secret, in.same_witness_seed);
  if (!leaf) return std::unexpected(leaf.error());
  // An index of 64 or more matches no member and leaves the zero vector, which is then compared
  // with the leaf like any other selection.
  PolyVec<2> selected = select_ring_member_constant_time(in.ring, in.real_index);
  // The selected leaf is public in itself, but knowing which one was copied reveals the spent
  // position.
  const common::ZeroOnExit wipe_selected(selected);
  if (!lattice::polyvec_ct_eq(selected, *leaf)) return std::unexpected(MUROK_MP_ERR_INVALID_PROOF);

  // The root covers the leaves in order and goes into both the membership claim and the range
  // context, which ties the two proofs to one ring.
  const Expected<Digest> ring_root = digest_polyvec_list(kRingLeavesLabel, in.ring);
  if (!ring_root) return std::unexpected(ring_root.error());
  const LogMembershipClaimV3 claim{*ring_root, {in.action_commitment, nullifier, notes_digest}, in.same_witness_seed,
                                   *linking_tag};
  Expected<LogMembershipV3> membership =
      build_log_membership_proof_v3(in.ring, claim, {selected, in.spend_secret, in.masking_seed}, in.params);
  if (!membership) return std::unexpected(membership.error());

  const Digest range_context = transfer_range_context_v6({in.network_id, in.statement_word, in.asset_id,
                                                          in.action_commitment, in.fee, *ring_root, nullifier,
                                                          notes_digest, in.output_commitments});
  lattice::Seed blinding_seed = derive_range_blinding_seed_v6(in, notes_digest);
  const common::ZeroOnExit wipe_blinding_seed(blinding_seed);
  // The range prover takes a list of inputs, here of length one. The array is another copy of the
  // secret amount and is wiped too.
  std::uint64_t inputs[1] = {in.input_amount};
  const common::ZeroOnExit wipe_inputs(inputs);
  Expected<HiddenRangeProofBundle> range = build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
      inputs, in.output_amounts, in.fee, in.asset_id, range_context, blinding_seed);
  if (!range) return std::unexpected(range.error());

  NativeTransferProofPairV6 pair;
  NativeTransferProofV6& proof = pair.proof;
  proof.note_consistency.reserve(n);
  // This span looks into the range statement, so the loop has to finish before that statement is
  // moved into the public inputs.
  const std::span<const lattice::MlweAmountCommitmentV5> output_records = range->statement.output_commitments();
  for (std::size_t k = 0; k < n; ++k) {
    Expected<OutputNoteConsistencyProofV1> consistency = prove_output_consistency(in, output_records[k], k);
    if (!consistency) return std::unexpected(consistency.error());
    proof.note_consistency.push_back(*consistency);
  }

  // The moves empty the request's commitments, notes and extra data, which the seed derivation and
  // the consistency loop still needed.
  pair.public_inputs = {.network_id = in.network_id,
                        .statement_word = in.statement_word,
                        .asset_id = in.asset_id,
                        .action_commitment = in.action_commitment,
                        .fee = in.fee,
                        .membership_public = std::move(membership->statement),
                        .range_public = std::move(range->statement),
                        .output_commitments = std::move(in.output_commitments),
                        .output_notes = std::move(in.output_notes),
                        .extra_public_data = std::move(in.extra_public_data)};
  proof.range_proof = std::move(range->proof);
  proof.membership_proof = std::move(membership->proof);
  proof.profile_digest = proof_profile_digest_v6();
  // Takes the whole pair, so the statement, both proofs, the records and the profile digest have
  // to be in place first.
  proof.transcript_digest = native_transfer_transcript_digest_v6(pair.public_inputs, proof);

  if (MurokErrorCode rc = verify_native_transfer_proof_v6_with_ring(pair.public_inputs, proof, in.ring, in.params);
      rc != MUROK_OK)
    return std::unexpected(rc);
  return pair;
}

}  // namespace murok::proofs::native
