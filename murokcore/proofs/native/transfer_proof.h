#pragma once
// The native transfer proof v6: one spent input hidden among a ring of 64 leaves (the log-membership
// proof), hidden amounts that balance against a public fee (the hidden-amount range proof), and one
// encrypted note per output tied to its output commitment and to its amount commitment (the note
// consistency proofs). This header holds the public statement, the proof and the per-output
// consistency record; transfer_digests.h holds the digests computed over them, transfer_verifier.h
// and transfer_prover.h the two operations, transfer_artifact_q28.h the byte form.
//
// Every commitment, leaf and secret here is a rank-2 vector (PolyVec<2>). Plain values: the
// statement owns copies of the commitments, notes and extra data; nothing here is secret (the
// notes' AEAD ciphertexts and contexts are public, and wiped on release only because the note type
// always wipes).

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/native/hidden_range_proof.h"
#include "murokcore/proofs/native/log_membership.h"
#include "murokcore/proofs/note_encryption.h"
#include "murokcore/proofs/transfer_request.h"

namespace murok::proofs::native {

// Ties output k's encrypted note, its output commitment and its amount commitment in the range
// statement together. Fields in wire order; every digest is 32 bytes.
struct OutputNoteConsistencyProofV1 {
  std::uint64_t output_index = 0;     // k
  AssetId asset_id{};                 // the statement's asset id
  Digest commitment_digest{};         // digest_polyvec(kOutputCommitmentLabel, output commitment k)
  Digest amount_commitment_digest{};  // the first field of the range statement's amount record of output k
  Digest note_amount_digest{};        // note_amount_commitment_digest_v6
  Digest same_amount_binding{};       // same_amount_binding_digest_v6
  Digest encryption_context{};        // the note's encryption context
  Digest envelope_digest{};           // digest_note_envelope of note k
  Digest payload_digest{};            // BLAKE3 of the canonical note payload (needs the hidden amount)
  Digest opening_binding{};           // output_commitment_opening_binding (needs the hidden amount)
  Digest consistency_digest{};        // output_note_consistency_digest_v1 over all of the above

  friend bool operator==(const OutputNoteConsistencyProofV1&, const OutputNoteConsistencyProofV1&) = default;
};

// The public statement. In a valid pair: output_commitments, output_notes, the proof's consistency
// proofs and range_public.n_out have one length n; membership_public.action_commitment equals
// action_commitment; range_public's fee and asset id equal fee and asset_id; and
// membership_public.notes_digest is output_notes_digest_v6(output_notes).
struct NativeTransferPublicInputsV6 {
  std::uint32_t network_id = 0;
  std::uint64_t statement_word = 0;  // bound into every digest of the transfer
  AssetId asset_id{};
  Digest action_commitment{};
  std::uint64_t fee = 0;
  LogMembershipPublicV3 membership_public;
  NativeRangeIpaMlweHiddenPublicV5 range_public;    // records: inputs, then outputs, then the fee
  std::vector<PolyVec<2>> output_commitments;       // in output order
  std::vector<EncryptedNoteEnvelope> output_notes;  // one per output, same order
  common::Bytes extra_public_data;                  // bound into the note contexts and payloads

  friend bool operator==(const NativeTransferPublicInputsV6&, const NativeTransferPublicInputsV6&) = default;
};

struct NativeTransferProofV6 {
  NativeRangeIpaMlweHiddenProofV5 range_proof;
  std::vector<OutputNoteConsistencyProofV1> note_consistency;  // one per output, in output order
  LogMembershipProofV3 membership_proof;
  Digest transcript_digest{};  // native_transfer_transcript_digest_v6
  Digest profile_digest{};     // proof_profile_digest_v6

  friend bool operator==(const NativeTransferProofV6&, const NativeTransferProofV6&) = default;
};

}  // namespace murok::proofs::native
