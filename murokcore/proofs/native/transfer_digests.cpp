/*
 * Computes the digests that tie a transfer's statement, notes and proofs together, each by feeding
 * a label and its fields to a DigestBuilder in a fixed order. Some feed others: envelope digests
 * go into the notes digest, and the note-amount digest goes into the same-amount binding, so
 * callers compute them in that order. No state is kept between calls. Prover and verifier must
 * absorb identical bytes, so reordering a chain or exchanging raw and prefixed changes the result.
 */
#include "murokcore/proofs/native/transfer_digests.h"

namespace murok::proofs::native {

// The caller's label separates uses: one commitment gets different digests under
// kOutputCommitmentLabel and kOutputAmountCommitmentLabel. Its length prefix marks where the label
// stops and the image starts.
Digest digest_polyvec(std::string_view label, const PolyVec<2>& v) {
  return DigestBuilder("Murok-NativeLattice-PolyVecDigest-v1").prefixed(label).raw(lattice::image_array(v)).finalize();
}

// The lengths keep neighbouring fields apart: without them an AEAD ciphertext "ab" with context
// "c" would hash like "a" with "bc".
Digest digest_note_envelope(const EncryptedNoteEnvelope& note) {
  return DigestBuilder("Murok-NativeLattice-EncryptedNoteEnvelopeDigest-v1")
      .u32(note.version)
      .prefixed(note.kem_ciphertext)
      .prefixed(note.aead_ciphertext)
      .prefixed(note.context)
      .finalize();
}

// Each note is reduced to 32 bytes first, so the elements need no lengths. The order of the notes
// counts, and an empty list still has a digest, that of the label and a zero count.
Digest output_notes_digest_v6(std::span<const EncryptedNoteEnvelope> notes) {
  DigestBuilder digest("Murok-Native-v6-output-notes-digest");
  digest.u64(notes.size());
  for (const EncryptedNoteEnvelope& note : notes) digest.raw(digest_note_envelope(note));
  return digest.finalize();
}

Digest proof_profile_digest_v6() {
  return DigestBuilder("Murok-ProofProfile-v15").u32(kTransferProofProfileNumber).raw(kTransferProofProfileText).finalize();
}

// All four arguments have the same type, so swapping two compiles and silently gives another
// digest.
Digest note_amount_commitment_digest_v6(const Digest& amount_commitment_digest, const Digest& commitment_digest,
                                        const Digest& envelope_digest, const Digest& encryption_context) {
  return DigestBuilder("Murok-Native-v6-NoteAmountCommitmentDigest")
      .raw(amount_commitment_digest)
      .raw(commitment_digest)
      .raw(envelope_digest)
      .raw(encryption_context)
      .finalize();
}

Digest same_amount_binding_digest_v6(const Digest& amount_commitment_digest, const Digest& commitment_digest,
                                     const Digest& note_amount_digest, const Digest& payload_digest,
                                     const Digest& opening_binding) {
  return DigestBuilder("Murok-Native-v6-RangeOutputNoteSameAmountBinding")
      .raw(amount_commitment_digest)
      .raw(commitment_digest)
      .raw(note_amount_digest)
      .raw(payload_digest)
      .raw(opening_binding)
      .finalize();
}

// Hashes the fields as they stand without recomputing any of them, so they must be final before
// this is called.
Digest output_note_consistency_digest_v1(const OutputNoteConsistencyProofV1& proof) {
  return DigestBuilder("Murok-NativeLattice-OutputNoteConsistency-v1")
      .u64(proof.output_index)
      .raw(proof.asset_id)
      .raw(proof.commitment_digest)
      .raw(proof.amount_commitment_digest)
      .raw(proof.note_amount_digest)
      .raw(proof.same_amount_binding)
      .raw(proof.encryption_context)
      .raw(proof.envelope_digest)
      .raw(proof.payload_digest)
      .raw(proof.opening_binding)
      .finalize();
}

Digest native_transfer_nullifier_v6(std::uint32_t network_id, std::uint64_t statement_word,
                                    const Digest& action_commitment, const AssetId& asset_id,
                                    const PolyVec<2>& linking_tag) {
  return DigestBuilder("Murok-NativeLattice-Nullifier-v1")
      .u32(network_id)
      .u64(statement_word)
      .prefixed(action_commitment)
      .raw(asset_id)
      .raw(lattice::image_array(linking_tag))
      .finalize();
}

// The fixed part is 63 + 4 + 8 + 32 + 32 + 8 + 4 * 32 = 275 bytes. The repeated notes digest
// belongs to it, and removing one changes every context.
Digest transfer_range_context_v6(const TransferRangeContextInputs& inputs) {
  DigestBuilder digest(kTransferProofLabel);
  digest.u32(inputs.network_id)
      .u64(inputs.statement_word)
      .raw(inputs.asset_id)
      .raw(inputs.action_commitment)
      .u64(inputs.fee)
      .raw(inputs.ring_root)
      .raw(inputs.nullifier)
      .raw(inputs.notes_digest)
      .raw(inputs.notes_digest);
  // Each commitment adds 32 bytes, so two give 275 + 64 = 339. Their number is not absorbed
  // separately; they come last, and their order matters.
  for (const PolyVec<2>& commitment : inputs.output_commitments)
    digest.raw(digest_polyvec(kOutputAmountCommitmentLabel, commitment));
  return digest.finalize();
}

}  // namespace murok::proofs::native
