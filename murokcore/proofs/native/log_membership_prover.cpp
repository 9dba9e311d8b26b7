/*
 * Builds a log-membership proof by trying fresh masks until the responses are short enough.
 * build_log_membership_proof_v3 proves the fold and derives the bases once, since neither depends
 * on the attempt, then has log_membership_attempt_v3 make a full statement and proof for attempts
 * 0, 1, 2 and so on. It returns the first candidate that passes the bounds and the ringless
 * verifier. Masks and products that carry secrets are wiped when an attempt ends.
 */
#include "murokcore/proofs/native/log_membership_prover.h"

#include <algorithm>

#include "common/secret.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/proofs/module_lwe.h"
#include "murokcore/proofs/native/membership_leaf.h"

namespace murok::proofs::native {
namespace {

constexpr std::string_view kAnchorBaseStreamLabel = "Murok-Native-v3-LogMembership-AnchorBlindingBase";
constexpr std::string_view kAnchorBaseCoeffLabel = "log-membership.anchor-blinding-base.coeff.v2";
static_assert(kAnchorBaseStreamLabel.size() == 48 && kAnchorBaseCoeffLabel.size() == 44);

// Tags of sample_v3_small_poly: the anchor blinding r and its mask y_r.
constexpr std::uint64_t kAnchorBlindingTag = 64;
// The two tags must differ: with equal tags r and y_r would be the same polynomial, and the
// response would be (1 + c)·r.
constexpr std::uint64_t kAnchorBlindingMaskTag = 65;

PolyVec<2> sample_secret_mask(SeedView masking_seed, std::uint16_t attempt) {
  PolyVec<2> y;
  for (std::uint16_t i = 0; i < 2; ++i) {
    // The member index is appended to the label as two little-endian bytes, so y[0] and y[1] come
    // from different inputs under one seed and attempt.
    std::uint8_t label[kSecretMaskLabel.size() + 2];
    std::copy(kSecretMaskLabel.begin(), kSecretMaskLabel.end(), label);
    common::store_le16(label + kSecretMaskLabel.size(), i);
    y[i] = lattice::sample_masking_poly_uniform_with_dst(masking_seed, attempt, label);
  }
  return y;
}

// The prover's cheap pre-check: both responses within gamma - beta (and beta < gamma).
bool responses_within_bound(const LogMembershipProofV3& proof, const MembershipBoundParams& params) {
  return check_poly_bound(proof.z_anchor_blinding, params) == MUROK_OK &&
         check_polyvec_bound(proof.z_secret, params) == MUROK_OK;
}

}  // namespace

PolyVec<2> derive_anchor_blinding_base(SeedView masking_seed) {
  // One stream supplies 8 bytes per coefficient, member 0 first, so coefficient j of member 1
  // starts at byte 8·(kN + j). The verifier does not repeat this; it reads B from the statement.
  primitives::Blake3Reader stream =
      primitives::Blake3().update(common::as_bytes(kAnchorBaseStreamLabel)).update(masking_seed).reader();
  lattice::FramedBlake3Sampler seeded = lattice::FramedBlake3Sampler::uniform_mod_q(kAnchorBaseCoeffLabel, 2);
  seeded.part(masking_seed);
  PolyVec<2> base;
  for (lattice::Poly& p : base.polys) {
    for (std::uint64_t& coeff : p.coeffs) {
      std::uint8_t t[8];
      stream.read(t);
      // Copying the prepared sampler keeps the seed absorbed once and lets no coefficient's bytes
      // run into the next one's hash.
      coeff = lattice::FramedBlake3Sampler(seeded).part(t).sample_uniform_mod_q();
    }
  }
  return base;
}

MembershipBases derive_membership_bases(SeedView same_witness_seed, SeedView masking_seed) {
  return {membership_matrix_a(same_witness_seed), linking_base_h(), derive_anchor_blinding_base(masking_seed)};
}

// Makes one candidate without judging it: the responses may exceed the bound, so the caller must
// test them before releasing anything. The masks depend on the masking seed and attempt alone, so
// a masking seed must serve a single claim; two responses with the same y under different
// challenges would subtract to (c - c')·s.
LogMembershipV3 log_membership_attempt_v3(const LogMembershipClaimV3& claim, const LogMembershipSecretsV3& secrets,
                                          const MembershipBases& bases, const LogMembershipProofV3& fold_record,
                                          std::uint16_t attempt) {
  // Every secret below is valid by construction (samplers, and the caller's checked s and L), so
  // the unchecked constant-time products serve.
  PolyVec<1> r{{sample_v3_small_poly(secrets.masking_seed, attempt, kAnchorBlindingTag)}};
  PolyVec<1> y_r{{sample_v3_small_poly(secrets.masking_seed, attempt, kAnchorBlindingMaskTag)}};
  PolyVec<2> y = sample_secret_mask(secrets.masking_seed, attempt);
  PolyVec<2> b_r = polyvec_scalar_mul_poly_ct_canonical(bases.anchor_base, r[0]);
  PolyVec<2> b_y_r = polyvec_scalar_mul_poly_ct_canonical(bases.anchor_base, y_r[0]);
  // The guards are declared after the values they wipe, so they run while those values still
  // exist, and after their last use in the responses.
  common::ZeroOnExit wipe_r(r);
  common::ZeroOnExit wipe_y_r(y_r);
  common::ZeroOnExit wipe_y(y);
  common::ZeroOnExit wipe_b_r(b_r);
  common::ZeroOnExit wipe_b_y_r(b_y_r);

  LogMembershipV3 out{.statement = {.ring_root = claim.ring_root,
                                    .action_commitment = claim.binding.action_commitment,
                                    .nullifier = claim.binding.nullifier,
                                    .same_witness_seed = claim.same_witness_seed,
                                    .notes_digest = claim.binding.notes_digest,
                                    .linking_tag = claim.linking_tag,
                                    .masked_anchor = secrets.spent_leaf,  // M = L + B·r
                                    .anchor_base = bases.anchor_base},
                      .proof = fold_record};
  LogMembershipPublicV3& statement = out.statement;
  LogMembershipProofV3& proof = out.proof;
  // Until this addition the field holds the spent leaf itself. It must come before the transcript,
  // which absorbs M.
  lattice::polyvec_add_assign_ct_canonical(statement.masked_anchor, b_r);
  proof.w_same = module_lwe_commit_ntt_ct_canonical(bases.a, y, PolyVec<2>{});  // A·y + B·y_r
  lattice::polyvec_add_assign_ct_canonical(proof.w_same, b_y_r);
  proof.w_linking = module_lwe_commit_ntt_ct_canonical(bases.h, y, PolyVec<2>{});  // H·y

  // The statement and both w values must be final here. The responses and the transcript digest
  // are still unset, and this transcript does not read them.
  MurokMerlinTranscript transcript = build_membership_transcript(statement, proof);
  MurokMerlinTranscript before_challenge = transcript;
  const Poly c = same_witness_challenge(transcript);
  proof.z_anchor_blinding = lattice::sigma_response(c, y_r, r)[0];       // y_r + c·r
  proof.z_secret = lattice::sigma_response(c, y, secrets.spend_secret);  // y + c·s
  proof.transcript_digest = close_membership_transcript(before_challenge, proof);
  return out;
}

Expected<LogMembershipV3> build_log_membership_proof_v3(Ring ring, const LogMembershipClaimV3& claim,
                                                        const LogMembershipSecretsV3& secrets,
                                                        const MembershipBoundParams& params) {
  // The attempts use products that do not check their operands, so the secrets are checked once,
  // before the loop.
  if (!lattice::validate_polyvec_coeff_domain(secrets.spend_secret) ||
      !lattice::validate_polyvec_coeff_domain(secrets.spent_leaf))
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  const Expected<LogFoldProofV3> fold = prove_log_fold_v3(ring, claim.ring_root, claim.binding);
  if (!fold) return std::unexpected(fold.error());
  // A zero limit would reach the same code through the empty loop; returning now saves deriving
  // the bases. A fold error is still reported first.
  if (params.max_attempts == 0) return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);

  LogMembershipProofV3 fold_record{.fold = *fold};
  for (std::size_t i = 0; i < kFoldLevels; ++i) fold_record.path_digests[i] = fold->layers[i].folded_digest;
  // The digest covers no value that changes with the attempt, so one fold record serves every
  // candidate.
  fold_record.hidden_inclusion_digest =
      hidden_inclusion_digest_v6(claim.ring_root, claim.binding, fold_record.fold, fold_record.path_digests);

  const MembershipBases bases = derive_membership_bases(claim.same_witness_seed, secrets.masking_seed);
  for (std::uint16_t k = 0; k < params.max_attempts; ++k) {
    LogMembershipV3 candidate = log_membership_attempt_v3(claim, secrets, bases, fold_record, k);
    // The bound test comes first because it spares a full verification for candidates that would
    // be refused anyway. The statement is returned with the proof because r, and so the masked
    // anchor, differs at each attempt.
    if (responses_within_bound(candidate.proof, params) &&
        verify_log_membership_v3(candidate.statement, candidate.proof, params) == MUROK_OK)
      return candidate;
    // Responses that were not kept would tell about s: they do not stay behind in freed memory.
    candidate.proof.z_secret.zeroize();
    candidate.proof.z_anchor_blinding.zeroize();
  }
  // Inputs that do not belong together, such as a linking tag that is not H·s, fail at every
  // attempt and also end here, as does beta >= gamma.
  return std::unexpected(MUROK_MP_ERR_LIMIT_EXCEEDED);
}

}  // namespace murok::proofs::native
