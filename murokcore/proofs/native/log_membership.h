#pragma once
// The log-membership proof v3: knowledge of the spend secret s behind one leaf of a ring of 64,
// without saying which, bound to the transaction (action commitment, nullifier, notes digest), to
// the linking tag T = H·s and to a masked anchor M = A·s + r·B.
//
// The proof has two halves. The fold (log_fold.h) folds the ring to one leaf under Merlin
// challenges. The same-witness sigma proof shows that one short response z_secret (with a short
// anchor-blinding response z_anchor_blinding) satisfies, for one sparse challenge c of weight 39,
//   A·z_secret + B·z_anchor_blinding = w_same + c·M   and   H·z_secret = w_linking + c·T.
// A Merlin transcript over the statement and the proof's commitments yields c; a BLAKE3 digest
// (the hidden inclusion digest v6) binds the fold record to the statement.
//
// Results: 0; -2 (MUROK_MP_ERR_INVALID_PROOF) for a digest, challenge, relation or bound that does
// not hold, and for beta >= gamma; -4 (MUROK_MP_ERR_DOMAIN) for a polynomial of the statement, the
// proof or the ring that is not in the coefficient domain with every coefficient at most q - 1. A
// verifier stops at its first failing check, in the order its comment gives; its transcripts are
// wiped on every way out. Pure functions over caller-owned values, safe on any number of threads.

#include <array>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership_arith.h"
#include "murokcore/proofs/transcript_merlin.h"

namespace murok::proofs::native {

inline constexpr std::size_t kSameWitnessChallengeWeight = 39;

// The public statement.
struct LogMembershipPublicV3 {
  Digest ring_root{};  // digest_polyvec_list("ring.leaves", the 64 leaves)
  Digest action_commitment{};
  Digest nullifier{};
  lattice::Seed same_witness_seed{};  // seed of the matrix A
  Digest notes_digest{};              // the transfer's notes digest ("kem.digest" in the transcript)
  PolyVec<2> linking_tag{};           // T = H·s
  PolyVec<2> masked_anchor{};         // M = A·s + B·r
  PolyVec<2> anchor_base{};           // B
  friend bool operator==(const LogMembershipPublicV3&, const LogMembershipPublicV3&) = default;

  SpendBinding binding() const { return {action_commitment, nullifier, notes_digest}; }
};

using PathDigests = std::array<Digest, kFoldLevels>;

// The proof.
struct LogMembershipProofV3 {
  LogFoldProofV3 fold{};
  PathDigests path_digests{};        // path_digests[i] = fold.layers[i].folded_digest
  Digest hidden_inclusion_digest{};  // hidden_inclusion_digest_v6
  Digest transcript_digest{};        // log_membership_transcript_digest
  PolyVec<2> w_same{};               // A·y + B·y_r
  PolyVec<2> w_linking{};            // H·y
  PolyVec<2> z_secret{};             // y + c·s
  Poly z_anchor_blinding{};          // y_r + c·r
  friend bool operator==(const LogMembershipProofV3&, const LogMembershipProofV3&) = default;
};

// The Merlin transcript "Murok_v3_LogMembership" over the statement and the proof's commitments
// (28 messages, from "protocol" to "hidden.inclusion.digest"), positioned before the same-witness
// challenge. Never fails.
MurokMerlinTranscript build_membership_transcript(const LogMembershipPublicV3& statement,
                                                  const LogMembershipProofV3& proof);
// The same-witness challenge: 39 coefficients in {1, q - 1} drawn from the transcript under
// "log.membership.same.witness.challenge"; advances the transcript.
Poly same_witness_challenge(MurokMerlinTranscript& transcript);

// The two same-witness relations under challenge c, in this order: c valid (-4);
// z_anchor_blinding, z_secret, w_same valid (-4); w_linking, masked_anchor, anchor_base,
// linking_tag valid (-4); A·z_secret + B·z_anchor_blinding = w_same + c·M (-2); H·z_secret =
// w_linking + c·T (-2). Both comparisons are constant time.
[[nodiscard]] MurokErrorCode verify_same_witness_v3(const LogMembershipPublicV3& statement,
                                                    const LogMembershipProofV3& proof, const Poly& c);

// BLAKE3("Murok-Native-v6-HiddenMembershipInclusion" ‖ ring root ‖ action commitment ‖ nullifier ‖
// notes digest ‖ for each level i: LE32(i) ‖ path_digests[i] ‖ the layer's four digests ‖ then
// image(final_commitment) ‖ image(final_opening) ‖ fold_transcript_digest). No length prefixes;
// never fails.
Digest hidden_inclusion_digest_v6(const Digest& ring_root, const SpendBinding& binding, const LogFoldProofV3& fold,
                                  const PathDigests& path_digests);
// -2 unless proof.hidden_inclusion_digest equals the digest recomputed from statement and proof.
[[nodiscard]] MurokErrorCode verify_hidden_membership_inclusion_digest_v6(const LogMembershipPublicV3& statement,
                                                                          const LogMembershipProofV3& proof);

// A fresh membership transcript, then "z.secret" and "z.anchor.blinding" (their images), then 32
// challenge bytes under "log.membership.transcript.digest". Never fails.
Digest log_membership_transcript_digest(const LogMembershipPublicV3& statement, const LogMembershipProofV3& proof);
// The same digest from a copy of the membership transcript taken before its challenge was drawn,
// so that a caller that drew the challenge builds the transcript once. Advances `transcript`.
Digest close_membership_transcript(MurokMerlinTranscript& transcript, const LogMembershipProofV3& proof);

// BLAKE3 of the 93-byte profile text of this proof. Published, read by nothing on the transfer paths.
Digest log_membership_proof_profile_digest_v3();

// Verification without the ring, in this order:
//  1. masked_anchor, anchor_base, linking_tag valid (-4);
//  2. final commitment and opening valid (-4);  3. z_anchor_blinding valid (-4);
//  4. path_digests[i] = layers[i].folded_digest (-2);  5. the hidden inclusion digest (-2);
//  6. verify_log_fold_proof_v3 against the statement's ring root (its code);
//  7. the same-witness challenge c from the membership transcript;
//  8. check_poly_bound(z_anchor_blinding), check_polyvec_bound(z_secret), verify_same_witness_v3
//     (the first code that is not 0);
//  9. the membership transcript digest (-2).
[[nodiscard]] MurokErrorCode verify_log_membership_v3(const LogMembershipPublicV3& statement,
                                                      const LogMembershipProofV3& proof,
                                                      const MembershipBoundParams& params);
// Verification against the ring: first the ring root of `ring` (-4 for a leaf that is not valid)
// must equal the statement's (-2); then the steps above with step 6 replaced by
// verify_log_fold_proof_against_ring_v3. The transfer verifier calls this one.
[[nodiscard]] MurokErrorCode verify_log_membership_v3_with_ring(Ring ring, const LogMembershipPublicV3& statement,
                                                                const LogMembershipProofV3& proof,
                                                                const MembershipBoundParams& params);

}  // namespace murok::proofs::native
