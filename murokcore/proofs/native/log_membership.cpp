/*
 * Checks a log-membership proof against its public statement, and holds the hashing that prover
 * and verifier must do alike. Both entry points end in verify_membership, which runs domain and
 * digest checks before the fold, then builds the Merlin transcript, draws the challenge c and
 * tests the norm bounds and two linear relations. The prover calls the same transcript, challenge
 * and digest functions, so changing a label, a field or their order changes both sides and makes
 * earlier proofs fail. Order matters throughout, since each append or draw alters what later draws
 * return.
 */
#include "murokcore/proofs/native/log_membership.h"

#include <optional>
#include <string_view>

#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/native/polyvec_digest.h"

namespace murok::proofs::native {
namespace {

// The explicit length is needed: a view built from the bare literal would stop at the zero byte
// and hold 15 bytes instead of 16.
constexpr std::string_view kWireTag{"MUROKNTV3LOGFLD\0", 16};  // the trailing zero byte is part of the tag
constexpr std::string_view kHiddenInclusionLabel = "Murok-Native-v6-HiddenMembershipInclusion";
constexpr std::string_view kProfileText =
    "Murok native log-membership v3 profile: merlin+folding+same-witness+norm-bound; audit-pending";
// The text is hashed whole, so editing any character changes the profile digest; the assertion
// catches the edits that change the length.
static_assert(kProfileText.size() == 93);

using lattice::validate_polyvec_coeff_domain;

void append_polyvec(MurokMerlinTranscript& t, std::string_view label, const PolyVec<2>& v) {
  t.append_message(label, lattice::image_array(v));
}

// left + right member-wise mod q (both valid by the time the relations are compared).
PolyVec<2> sum(PolyVec<2> left, const PolyVec<2>& right) {
  // `left` arrives by value, so the addition works in a copy and the caller's proof or statement
  // keeps its value.
  lattice::polyvec_add_assign(left, right);
  return left;
}

// Steps 1 to 9 of both verifiers (log_membership.h), with the fold checked against `ring` when one is given.
MurokErrorCode verify_membership(std::optional<Ring> ring, const LogMembershipPublicV3& statement,
                                 const LogMembershipProofV3& proof, const MembershipBoundParams& params) {
  if (!validate_polyvec_coeff_domain(statement.masked_anchor) ||
      !validate_polyvec_coeff_domain(statement.anchor_base) || !validate_polyvec_coeff_domain(statement.linking_tag))
    return MUROK_MP_ERR_DOMAIN;
  if (!validate_polyvec_coeff_domain(proof.fold.final_commitment) ||
      !validate_polyvec_coeff_domain(proof.fold.final_opening))
    return MUROK_MP_ERR_DOMAIN;
  // z_secret, w_same and w_linking are not checked here. check_polyvec_bound tests the first and
  // verify_same_witness_v3 all three, so a malformed one is reported only after the digest and
  // fold checks have passed.
  if (!lattice::is_valid_coeff_operand(proof.z_anchor_blinding)) return MUROK_MP_ERR_DOMAIN;
  // The path digests repeat values that the fold layers already hold, and the inclusion digest
  // hashes both copies; this comparison makes the copies agree.
  for (std::size_t i = 0; i < kFoldLevels; ++i)
    if (proof.path_digests[i] != proof.fold.layers[i].folded_digest) return MUROK_MP_ERR_INVALID_PROOF;
  if (const MurokErrorCode rc = verify_hidden_membership_inclusion_digest_v6(statement, proof); rc != MUROK_OK)
    return rc;
  // The ring form is not given the statement's ring root. A caller that passes a ring must first
  // have matched it to statement.ring_root, or the fold would be checked against an unrelated set
  // of leaves.
  const MurokErrorCode fold_rc = ring ? verify_log_fold_proof_against_ring_v3(*ring, statement.binding(), proof.fold)
                                      : verify_log_fold_proof_v3(statement.ring_root, statement.binding(), proof.fold);
  if (fold_rc != MUROK_OK) return fold_rc;

  MurokMerlinTranscript transcript = build_membership_transcript(statement, proof);
  // Copied before the draw because drawing c advances the transcript. Closing `transcript` itself
  // would give a digest different from the one the prover stores, and honest proofs would be
  // refused.
  MurokMerlinTranscript before_challenge = transcript;  // what the transcript digest continues
  const Poly c = same_witness_challenge(transcript);
  // The relations are linear mod q and can be met by large responses that say nothing about a
  // short secret, so the bounds are as much a part of the proof as the equations.
  if (const MurokErrorCode rc = check_poly_bound(proof.z_anchor_blinding, params); rc != MUROK_OK) return rc;
  if (const MurokErrorCode rc = check_polyvec_bound(proof.z_secret, params); rc != MUROK_OK) return rc;
  if (const MurokErrorCode rc = verify_same_witness_v3(statement, proof, c); rc != MUROK_OK) return rc;
  // c was drawn before the responses were appended and does not depend on them; this digest is
  // what ties both responses to the rest of the transcript.
  return close_membership_transcript(before_challenge, proof) == proof.transcript_digest ? MUROK_OK
                                                                                         : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace

MurokMerlinTranscript build_membership_transcript(const LogMembershipPublicV3& statement,
                                                  const LogMembershipProofV3& proof) {
  MurokMerlinTranscript t("Murok_v3_LogMembership");
  t.append_message("protocol", common::as_bytes("Murok-Native-v3-LogMembership"));
  t.append_message("wire.tag", common::as_bytes(kWireTag));
  t.append_u32("wire.version", 3);
  t.append_message("ring.root", statement.ring_root);
  t.append_message("action.commitment", statement.action_commitment);
  t.append_message("nullifier", statement.nullifier);
  append_polyvec(t, "linking.tag", statement.linking_tag);
  append_polyvec(t, "masked.anchor", statement.masked_anchor);
  append_polyvec(t, "anchor.base", statement.anchor_base);
  t.append_message("same.witness.seed.a", statement.same_witness_seed);
  t.append_message("kem.digest", statement.notes_digest);
  t.append_message("fold.transcript.digest", proof.fold.fold_transcript_digest);
  // The final opening is not appended on its own. It enters through the hidden inclusion digest,
  // which is the last message.
  append_polyvec(t, "fold.final.commitment", proof.fold.final_commitment);
  // Both commitments must be absorbed before c is drawn. If c were known first, one could pick the
  // responses freely and solve the relations for w_same and w_linking.
  append_polyvec(t, "w.same", proof.w_same);
  append_polyvec(t, "w.linking", proof.w_linking);
  for (std::size_t i = 0; i < kFoldLevels; ++i) {
    // Two messages a level: the 6 levels add 12, after the 15 messages above and before the last
    // one, which makes 28.
    t.append_u64("path.index", i);
    t.append_message("path.digest", proof.path_digests[i]);
  }
  t.append_message("hidden.inclusion.digest", proof.hidden_inclusion_digest);
  return t;
}

Poly same_witness_challenge(MurokMerlinTranscript& transcript) {
  return transcript.challenge_sparse_poly("log.membership.same.witness.challenge", kSameWitnessChallengeWeight);
}

MurokErrorCode verify_same_witness_v3(const LogMembershipPublicV3& statement, const LogMembershipProofV3& proof,
                                      const Poly& c) {
  // verify_membership passes a c drawn from the transcript, but other callers may pass any
  // polynomial, so it is checked like the other operands.
  if (!lattice::is_valid_coeff_operand(c)) return MUROK_MP_ERR_DOMAIN;
  if (!lattice::is_valid_coeff_operand(proof.z_anchor_blinding) || !validate_polyvec_coeff_domain(proof.z_secret) ||
      !validate_polyvec_coeff_domain(proof.w_same))
    return MUROK_MP_ERR_DOMAIN;
  if (!validate_polyvec_coeff_domain(proof.w_linking) || !validate_polyvec_coeff_domain(statement.masked_anchor) ||
      !validate_polyvec_coeff_domain(statement.anchor_base) || !validate_polyvec_coeff_domain(statement.linking_tag))
    return MUROK_MP_ERR_DOMAIN;

  // A·z_secret + B·z_anchor_blinding = w_same + c·M
  const Expected<PolyVec<2>> a_z =
      module_lwe_linear_zero_error(membership_matrix_a(statement.same_witness_seed), proof.z_secret);
  if (!a_z) return a_z.error();
  const Expected<PolyVec<2>> b_z = polyvec_scalar_mul_poly(statement.anchor_base, proof.z_anchor_blinding);
  if (!b_z) return b_z.error();
  const Expected<PolyVec<2>> c_m = polyvec_scalar_mul_poly(statement.masked_anchor, c);
  if (!c_m) return c_m.error();
  // An honest proof passes because z_secret = y + c·s and z_anchor_blinding = y_r + c·r turn the
  // left side into (A·y + B·y_r) + c·(A·s + B·r), which is w_same + c·M.
  if (!lattice::polyvec_ct_eq(sum(*a_z, *b_z), sum(proof.w_same, *c_m))) return MUROK_MP_ERR_INVALID_PROOF;

  // H·z_secret = w_linking + c·T
  const Expected<PolyVec<2>> h_z = module_lwe_linear_zero_error(linking_base_h(), proof.z_secret);
  // The same z_secret stands in both relations, which links the secret behind the tag to the one
  // behind the masked anchor. Separate responses would allow two different secrets.
  if (!h_z) return h_z.error();
  const Expected<PolyVec<2>> c_t = polyvec_scalar_mul_poly(statement.linking_tag, c);
  if (!c_t) return c_t.error();
  return lattice::polyvec_ct_eq(*h_z, sum(proof.w_linking, *c_t)) ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Digest hidden_inclusion_digest_v6(const Digest& ring_root, const SpendBinding& binding, const LogFoldProofV3& fold,
                                  const PathDigests& path_digests) {
  DigestBuilder digest(kHiddenInclusionLabel);
  digest.raw(ring_root).raw(binding.action_commitment).raw(binding.nullifier).raw(binding.notes_digest);
  // Each level adds a 4-byte index and five 32-byte digests, 164 bytes in all. With fixed widths,
  // the field order alone tells where each value lies.
  for (std::size_t i = 0; i < kFoldLevels; ++i) {
    const FoldLayerV3& layer = fold.layers[i];
    digest.u32(static_cast<std::uint32_t>(i)).raw(path_digests[i]);
    digest.raw(layer.left_digest).raw(layer.right_digest).raw(layer.folded_digest).raw(layer.challenge_seed);
  }
  digest.raw(lattice::image_array(fold.final_commitment)).raw(lattice::image_array(fold.final_opening));
  return digest.raw(fold.fold_transcript_digest).finalize();
}

MurokErrorCode verify_hidden_membership_inclusion_digest_v6(const LogMembershipPublicV3& statement,
                                                            const LogMembershipProofV3& proof) {
  // A match shows that the record agrees with its own digest. Whether the path digests equal the
  // layers' and whether the fold holds are separate checks in verify_membership.
  const Digest want =
      hidden_inclusion_digest_v6(statement.ring_root, statement.binding(), proof.fold, proof.path_digests);
  return want == proof.hidden_inclusion_digest ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Digest close_membership_transcript(MurokMerlinTranscript& transcript, const LogMembershipProofV3& proof) {
  // These appends change the caller's transcript, so closing the same object twice would absorb
  // the responses again and give another digest.
  append_polyvec(transcript, "z.secret", proof.z_secret);
  transcript.append_message("z.anchor.blinding", lattice::image_array(proof.z_anchor_blinding));
  return transcript.challenge_seed("log.membership.transcript.digest");
}

Digest log_membership_transcript_digest(const LogMembershipPublicV3& statement, const LogMembershipProofV3& proof) {
  MurokMerlinTranscript t = build_membership_transcript(statement, proof);
  return close_membership_transcript(t, proof);
}

Digest log_membership_proof_profile_digest_v3() { return primitives::blake3(common::as_bytes(kProfileText)); }

MurokErrorCode verify_log_membership_v3(const LogMembershipPublicV3& statement, const LogMembershipProofV3& proof,
                                        const MembershipBoundParams& params) {
  return verify_membership(std::nullopt, statement, proof, params);
}

MurokErrorCode verify_log_membership_v3_with_ring(Ring ring, const LogMembershipPublicV3& statement,
                                                  const LogMembershipProofV3& proof,
                                                  const MembershipBoundParams& params) {
  const Expected<Digest> ring_root = digest_polyvec_list(kRingLeavesLabel, ring);
  if (!ring_root) return ring_root.error();
  // This is the match that the ring form of the fold check relies on.
  if (*ring_root != statement.ring_root) return MUROK_MP_ERR_INVALID_PROOF;
  return verify_membership(ring, statement, proof, params);
}

}  // namespace murok::proofs::native
