#pragma once
// Verification of a native transfer proof v6 against its public inputs and the ring of 64 leaves
// it spends from, the per-output note consistency check, and the transfer transcript digest that
// closes the proof. The prover runs the same verifier on its own result before returning it.
//
// Pure functions of their arguments: no lock, no state, nothing changed by a failed verification;
// safe on any number of threads.

#include <cstdint>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership_arith.h"
#include "murokcore/proofs/native/transfer_proof.h"

namespace murok::proofs::native {

// In order; the first failing check decides:
//  1. shape (-2): n = number of output commitments = number of notes = number of consistency
//     proofs; action_commitment = the membership statement's; fee and asset_id = the range
//     statement's; the range statement's output count = n;
//  2. output_notes_digest_v6(output_notes) = the membership statement's notes digest (-2);
//  3. verify_log_membership_v3_with_ring (its code: -2, or -4 for a malformed statement or proof);
//  4. the range proof under the range statement's context digest, with the standard per-amount
//     check (its code);
//  5. for output k: consistency proof k carries output index k and asset_id (-2), then
//     verify_output_note_consistency_proof_v1 with the amount record at input count + k (-2);
//  6. the proof's profile_digest = proof_profile_digest_v6() (-2);
//  7. its transcript_digest = native_transfer_transcript_digest_v6 (-2).
[[nodiscard]] MurokErrorCode verify_native_transfer_proof_v6_with_ring(const NativeTransferPublicInputsV6& public_inputs,
                                                                       const NativeTransferProofV6& proof, Ring ring,
                                                                       const MembershipBoundParams& params);

// One output: the note's context must be 32 bytes and its AEAD ciphertext non-empty; then the
// encryption context (built from the proof's output index and asset id, the output commitment and
// the extra data), the commitment digest, the amount record's commitment digest, the envelope
// digest, the note-amount digest, the same-amount binding and the consistency digest are
// recomputed and must all equal the proof's (the context also the note's), tested together. The
// payload digest and opening binding need the hidden amount, so they enter only through the last
// two digests. 0 or -2.
[[nodiscard]] MurokErrorCode verify_output_note_consistency_proof_v1(
    std::uint32_t network_id, std::uint64_t statement_word, const Digest& action_commitment,
    const lattice::MlweAmountCommitmentV5& amount_record, const PolyVec<2>& output_commitment,
    const EncryptedNoteEnvelope& note, const OutputNoteConsistencyProofV1& proof, common::ByteSpan extra_public_data);

// BLAKE3(kTransferProofLabel ‖ S ‖ membership transcript digest ‖ fold transcript digest ‖ the range
// proof's transcript, IPA root and balance digests ‖ its balance opening's digest ‖ u64 number of
// consistency proofs ‖ each consistency_digest ‖ profile_digest), where S is the statement digest:
// BLAKE3(kTransferProofLabel ‖ u32 network_id ‖ u64 statement_word ‖ asset_id ‖ action_commitment ‖
// u64 fee ‖ the membership statement's ring root, nullifier, image(linking tag), image(masked
// anchor) and notes digest ‖ the range statement's u32 input count, u32 output count, u64 fee, asset
// id, CRS digest and context digest ‖ u64 number of amount records and for each: u8 role, u32 index,
// image(commitment), commitment digest, CRS digest ‖ u64 n and image(output commitment) of each ‖
// output_notes_digest_v6(output_notes) ‖ u64 |extra| ‖ extra). The proof's own transcript_digest
// is not read. Never fails.
Digest native_transfer_transcript_digest_v6(const NativeTransferPublicInputsV6& public_inputs,
                                            const NativeTransferProofV6& proof);

}  // namespace murok::proofs::native
