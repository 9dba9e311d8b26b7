#pragma once
// The BLAKE3 digests of the native transfer proof v6, which its prover and verifier both compute.
// Each is its label (absorbed raw, without a length) followed by its fields; integers are
// little-endian and a u64 before a variable field is that field's length in bytes; a rank-2 vector
// enters as its 4,098-byte raw image. Every label and field order is consensus material, pinned by
// known answers from scripts/gen_transfer_proof_vectors.py.
//
// Pure functions over caller-owned values; none fails and none checks what it hashes.

#include <cstdint>
#include <span>
#include <string_view>

#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/native/transfer_proof.h"
#include "murokcore/proofs/note_encryption.h"

namespace murok::proofs::native {

// The label under which a consistency proof digests its output commitment.
inline constexpr std::string_view kOutputCommitmentLabel = "transfer.output.commitment";
// The label under which the range context digests each output commitment.
inline constexpr std::string_view kOutputAmountCommitmentLabel = "transfer.v6.output.amount-commitment";
// The label of the range context and of the transfer transcript digest (63 bytes).
inline constexpr std::string_view kTransferProofLabel = "Murok-NativeLattice-TransferProofCompact-v6-MLWE-HiddenRangeIPA";
static_assert(kTransferProofLabel.size() == 63);
// The proof profile this prover builds and this verifier accepts (78 bytes, hashed without a
// length after the profile number 12).
inline constexpr std::string_view kTransferProofProfileText =
    "explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-excluded";
static_assert(kTransferProofProfileText.size() == 78);
inline constexpr std::uint32_t kTransferProofProfileNumber = 12;

// "Murok-NativeLattice-PolyVecDigest-v1" ‖ u64 |label| ‖ label ‖ image(v). (Not the membership
// fold's one-argument digest_polyvec, which has another label.)
Digest digest_polyvec(std::string_view label, const PolyVec<2>& v);

// "Murok-NativeLattice-EncryptedNoteEnvelopeDigest-v1" ‖ u32 version ‖ the KEM ciphertext, the
// AEAD ciphertext and the context, each after its u64 length.
Digest digest_note_envelope(const EncryptedNoteEnvelope& note);

// "Murok-Native-v6-output-notes-digest" ‖ u64 number of notes ‖ the envelope digest of each note.
Digest output_notes_digest_v6(std::span<const EncryptedNoteEnvelope> notes);

// "Murok-ProofProfile-v15" ‖ u32 12 ‖ kTransferProofProfileText. The explicit-v12 name is the same
// computation; no path reads it.
Digest proof_profile_digest_v6();
inline Digest proof_profile_digest_explicit_v12() { return proof_profile_digest_v6(); }

// "Murok-Native-v6-NoteAmountCommitmentDigest" ‖ amount commitment digest ‖ output commitment
// digest ‖ envelope digest ‖ encryption context.
Digest note_amount_commitment_digest_v6(const Digest& amount_commitment_digest, const Digest& commitment_digest,
                                        const Digest& envelope_digest, const Digest& encryption_context);

// "Murok-Native-v6-RangeOutputNoteSameAmountBinding" ‖ amount commitment digest ‖ output commitment
// digest ‖ note-amount digest ‖ payload digest ‖ opening binding.
Digest same_amount_binding_digest_v6(const Digest& amount_commitment_digest, const Digest& commitment_digest,
                                     const Digest& note_amount_digest, const Digest& payload_digest,
                                     const Digest& opening_binding);

// "Murok-NativeLattice-OutputNoteConsistency-v1" ‖ u64 output index ‖ asset id ‖ commitment digest ‖
// amount commitment digest ‖ note-amount digest ‖ same-amount binding ‖ encryption context ‖
// envelope digest ‖ payload digest ‖ opening binding: every field of `proof` but its own digest,
// in this order (not wire order).
Digest output_note_consistency_digest_v1(const OutputNoteConsistencyProofV1& proof);

// "Murok-NativeLattice-Nullifier-v1" ‖ u32 network id ‖ u64 statement word ‖ u64 32 ‖ action
// commitment ‖ asset id ‖ image(linking tag).
Digest native_transfer_nullifier_v6(std::uint32_t network_id, std::uint64_t statement_word,
                                    const Digest& action_commitment, const AssetId& asset_id,
                                    const PolyVec<2>& linking_tag);

// The values the range context binds, borrowed.
struct TransferRangeContextInputs {
  std::uint32_t network_id = 0;
  std::uint64_t statement_word = 0;
  const AssetId& asset_id;
  const Digest& action_commitment;
  std::uint64_t fee = 0;
  const Digest& ring_root;
  const Digest& nullifier;
  const Digest& notes_digest;
  std::span<const PolyVec<2>> output_commitments;
};
// The 32-byte context of the transfer's range proof: kTransferProofLabel ‖ u32 network id ‖ u64
// statement word ‖ asset id ‖ action commitment ‖ u64 fee ‖ ring root ‖ nullifier ‖ notes digest ‖
// notes digest (twice) ‖ for each output commitment digest_polyvec(kOutputAmountCommitmentLabel, it).
Digest transfer_range_context_v6(const TransferRangeContextInputs& inputs);

}  // namespace murok::proofs::native
