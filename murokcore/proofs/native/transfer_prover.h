#pragma once
// The prover of the native transfer proof v6: one spent input hidden among a ring of exactly 64
// leaves, n >= 1 outputs whose amounts stay hidden, and a public fee. It derives the linking tag,
// nullifier and notes digest, finds the spent leaf in the ring in constant time, builds the
// log-membership proof and the hidden-amount range proof, ties each output's note to its
// commitments with a consistency proof, closes the pair with the profile and transcript digests,
// and verifies its own result before returning it, so a proof that leaves the prover always
// verifies.
//
// Deterministic: it draws no randomness; equal arguments (seeds included) give byte-identical
// results. Secrets (the spend secret, the masking seed, the hidden amounts, the range blinding seed
// derived from them) are borrowed or wiped; nothing about real_index is visible in the time or the
// memory addresses of the leaf selection. Pure: no state survives a call, safe on any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership_arith.h"
#include "murokcore/proofs/native/transfer_proof.h"

namespace murok::proofs::native {

// The label of the range blinding seed, which only this prover derives; fixed because it decides
// every proof the library builds.
inline constexpr std::string_view kRangeBlindingSeedLabel = "Murok-Native-v6-Transfer-RangeBlindingSeed";
static_assert(kRangeBlindingSeedLabel.size() == 42);

// The prover's arguments, in the order the scheme lists them. Borrowed views must outlive the
// call; the commitments, notes and extra data are taken over (moved into the public inputs).
struct NativeTransferProverInputsV6 {
  Ring ring;                      // the 64 leaves in the order the statement commits to
  std::uint64_t real_index = 0;   // secret position of the spent leaf; REQUIRES < 64
  std::uint32_t network_id = 0;
  std::uint64_t statement_word = 0;
  AssetId asset_id{};
  Digest action_commitment{};
  std::uint64_t input_amount = 0;                   // secret
  std::span<const std::uint64_t> output_amounts;    // secret, n of them
  std::uint64_t fee = 0;
  std::vector<PolyVec<2>> output_commitments;       // n, taken over
  std::vector<EncryptedNoteEnvelope> output_notes;  // n, taken over
  lattice::Seed same_witness_seed{};                // seed of the leaf matrix A
  const PolyVec<2>& spend_secret;                   // s, borrowed
  lattice::SeedView masking_seed;                   // secret seed of the membership masks, borrowed
  MembershipBoundParams params = kMembershipBoundParams;
  common::Bytes extra_public_data;                  // taken over
};

struct NativeTransferProofPairV6 {
  NativeTransferPublicInputsV6 public_inputs;
  NativeTransferProofV6 proof;
};

// Codes, each from the first failing step: -1 for no outputs, counts of amounts, commitments and
// notes that differ, or a note whose context is not 32 bytes or whose AEAD ciphertext is empty;
// -2 when the ring member at real_index is not A·s, a note's context is not the recomputed
// encryption context, or the self-check fails; -4 for a spend secret or ring member not
// coefficient-domain and reduced; -5 when the membership proof runs out of attempts; the range
// prover's codes pass through.
Expected<NativeTransferProofPairV6> build_native_transfer_proof_v6(NativeTransferProverInputsV6 inputs);

// What output k's consistency proof is computed from; borrowed. The amount is secret.
struct OutputNoteOpeningV1 {
  std::uint64_t output_index = 0;
  const AssetId& asset_id;
  const PolyVec<2>& commitment;
  std::uint64_t amount = 0;
  const EncryptedNoteEnvelope& note;
  const Digest& encryption_context;  // the context the note is sealed under
  common::ByteSpan extra_public_data;
};
// The consistency proof of one output with the amount commitment digest of its range record:
// payload digest, commitment and envelope digests, note-amount digest, opening binding,
// same-amount binding and the consistency digest. Checks nothing (the prover first checks the note
// and its context); never fails.
OutputNoteConsistencyProofV1 build_output_note_consistency_proof_v1(const OutputNoteOpeningV1& opening,
                                                                    const Digest& amount_commitment_digest);

// K, the secret seed of every blinding of the range proof: BLAKE3(kRangeBlindingSeedLabel ‖ u32
// network_id ‖ u64 statement_word ‖ asset_id ‖ action_commitment ‖ u64 input_amount ‖ u64 n ‖ the n
// output amounts as u64 ‖ u64 fee ‖ u64 n ‖ image of each output commitment ‖ notes digest ‖
// same_witness_seed ‖ image(spend_secret) ‖ masking_seed ‖ u64 |extra| ‖ extra). A digest of the
// whole request with its secrets: unpredictable without them and fixed for a given request. The
// caller wipes the result.
lattice::Seed derive_range_blinding_seed_v6(const NativeTransferProverInputsV6& inputs, const Digest& notes_digest);

// The ring member at `index`, read by visiting all 64 members with a mask: no branch and no
// memory address depends on `index`. REQUIRES: index < 64 (else the zero vector).
PolyVec<2> select_ring_member_constant_time(Ring ring, std::uint64_t index);

}  // namespace murok::proofs::native
