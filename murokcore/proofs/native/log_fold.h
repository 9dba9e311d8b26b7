#pragma once
// The binary fold of a ring of 64 membership leaves and its two verifiers.
//
// The fold halves the ring six times (64 -> 32 -> 16 -> 8 -> 4 -> 2 -> 1): at each level it hashes
// the even-position and the odd-position leaves, draws a challenge seed from a Merlin transcript,
// turns it into a non-zero field scalar x and replaces each neighbour pair (w[2k], w[2k+1]) by
// w[2k] + x·w[2k+1]. The proof records each level's digests and seed, the transcript's closing
// challenge and the single leaf left at the end (twice: as the final commitment and as its opening).
//
// All vectors are rank 2. "Valid" means every member is in the coefficient domain with every
// coefficient at most q - 1. Results: 0, -2 (MUROK_MP_ERR_INVALID_PROOF: a recorded value differs
// from the recomputed one) or -4 (MUROK_MP_ERR_DOMAIN: a vector that is not valid). Every transcript
// is wiped when the function that owns it returns. Pure functions, safe on any number of threads.

#include <array>
#include <cstddef>
#include <span>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/transcript_merlin.h"

namespace murok::proofs::native {

using lattice::Poly;
using lattice::PolyVec;

inline constexpr std::size_t kRingSize = 64;
inline constexpr std::size_t kFoldLevels = 6;
static_assert(kRingSize >> kFoldLevels == 1);

// A ring of exactly 64 leaves in ring order; the size is part of the type, never read from input.
using Ring = std::span<const PolyVec<2>, kRingSize>;

// The transaction values every fold transcript and membership statement bind, besides the ring
// root. `notes_digest` is the transfer's output-notes digest (the transcript's
// "kem.ciphertext.digest").
struct SpendBinding {
  Digest action_commitment{};
  Digest nullifier{};
  Digest notes_digest{};
  friend bool operator==(const SpendBinding&, const SpendBinding&) = default;
};

// One fold level (128 bytes on the wire, in this order).
struct FoldLayerV3 {
  Digest left_digest{};    // "fold.left.level" list digest of the even-position leaves
  Digest right_digest{};   // "fold.right.level" list digest of the odd-position leaves
  Digest folded_digest{};  // "fold.next.level" list digest of the next level
  Digest challenge_seed{};
  friend bool operator==(const FoldLayerV3&, const FoldLayerV3&) = default;
};

// The fold part of a log-membership proof.
struct LogFoldProofV3 {
  std::array<FoldLayerV3, kFoldLevels> layers{};  // level 0 (64 leaves) first
  Digest fold_transcript_digest{};                // the closing challenge "fold.transcript.digest"
  PolyVec<2> final_commitment{};
  PolyVec<2> final_opening{};  // equal to final_commitment in every valid proof
  friend bool operator==(const LogFoldProofV3&, const LogFoldProofV3&) = default;
};

// (v[0]·p, v[1]·p) in R_q through the NTT, coefficient domain. -4 unless v and p are valid.
Expected<PolyVec<2>> polyvec_scalar_mul_poly(const PolyVec<2>& v, const Poly& p);
// The same product without the checks, for secret operands valid by construction: no branch or
// memory index depends on v or p. REQUIRES: v and p valid; the result is unspecified otherwise.
PolyVec<2> polyvec_scalar_mul_poly_ct_canonical(const PolyVec<2>& v, const Poly& p);
// left + c·right in R_q, coefficient domain. -4 unless left, right and c are valid. For public
// operands: a constant c (the fold's challenges) takes a shorter way than other polynomials.
Expected<PolyVec<2>> polyvec_linear_fold(const PolyVec<2>& left, const PolyVec<2>& right, const Poly& c);

// The opened v3 fold transcript: "Murok_v3_LogFolding", then "protocol" = "Murok-Native-v3-LogFolding",
// "wire.version" = LE32(3), "ring.root", "action.commitment", "nullifier", "kem.ciphertext.digest".
MurokMerlinTranscript build_fold_transcript_v3(const Digest& ring_root, const SpendBinding& binding);
// The opening of an arity-4 fold ("Murok_v4_Arity4LogFolding", wire version 4, "fold.arity" 4, then
// the same four digests). No arity-4 fold exists beyond this opening.
MurokMerlinTranscript build_fold_transcript_arity4_v4(const Digest& ring_root, const SpendBinding& binding);

// The level scalar as the constant polynomial x: x = hash_to_nonzero_scalar_fq(
// "merlin.field-scalar-challenge.rejection.v2", [seed, first 8 bytes of
// BLAKE3("Murok-v3-Merlin-field-scalar-challenge-v1" ‖ seed)]), in [1, q - 1].
Poly fold_level_challenge(lattice::SeedView challenge_seed);

// Runs the fold over `ring` with its transcript opened by `ring_root` and `binding`, and records it;
// final_commitment and final_opening both hold the last leaf. -4 when a leaf is not valid. The
// caller passes the ring root of this ring (digest_polyvec_list under "ring.leaves").
Expected<LogFoldProofV3> prove_log_fold_v3(Ring ring, const Digest& ring_root, const SpendBinding& binding);

// Checks only that the recorded levels form the transcript that `ring_root` and `binding` open, in
// this order: final commitment and opening valid (-4); each level's seed equals the one drawn after
// its recorded digests (-2); the closing challenge (-2); final commitment = opening in constant
// time (-2).
[[nodiscard]] MurokErrorCode verify_log_fold_proof_v3(const Digest& ring_root, const SpendBinding& binding,
                                                      const LogFoldProofV3& proof);

// Recomputes the whole fold from the leaves, in this order: final commitment and opening valid
// (-4); the ring root (-4 for a leaf that is not valid); at each level the left and right digests,
// the seed and the folded digest (-2 at the first difference); the last leaf = final commitment =
// final opening in constant time (-2); the closing challenge (-2).
[[nodiscard]] MurokErrorCode verify_log_fold_proof_against_ring_v3(Ring ring, const SpendBinding& binding,
                                                                   const LogFoldProofV3& proof);

}  // namespace murok::proofs::native
