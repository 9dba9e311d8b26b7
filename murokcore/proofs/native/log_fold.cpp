/*
 * Folds 64 leaves to one with scalars drawn from a transcript, and checks such a fold in two ways.
 * The prover and the ring verifier share fold_level, so equal leaves and bindings give them equal
 * records. The verifier without the ring replays just the transcript over the recorded digests and
 * computes no fold. The transcript is the state that ties the steps together: what is appended
 * decides the challenges drawn later, so labels and order must be the same on both sides.
 */
#include "murokcore/proofs/native/log_fold.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "murokcore/lattice/ntt.h"
#include "murokcore/proofs/native/polyvec_digest.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs::native {
namespace {

constexpr std::string_view kLeftLevelLabel = "fold.left.level";
constexpr std::string_view kRightLevelLabel = "fold.right.level";
constexpr std::string_view kNextLevelLabel = "fold.next.level";

// Both transcript openings go through here, which keeps the labels and order of the four digests
// identical. Changing either alters the challenges and makes existing proofs fail.
void append_ring_binding(MurokMerlinTranscript& t, const Digest& ring_root, const SpendBinding& binding) {
  t.append_message("ring.root", ring_root);
  t.append_message("action.commitment", binding.action_commitment);
  t.append_message("nullifier", binding.nullifier);
  t.append_message("kem.ciphertext.digest", binding.notes_digest);
}

// Appends a level's index and its two half digests, then draws the level's challenge seed.
Digest open_level(MurokMerlinTranscript& t, std::uint64_t level, const Digest& left, const Digest& right) {
  // Both digests go in before the seed is drawn, so the level's scalar depends on all its leaves
  // and cannot be known before they are fixed.
  t.append_u64("fold.layer", level);
  t.append_message("fold.left.digest", left);
  t.append_message("fold.right.digest", right);
  return t.challenge_seed("fold.challenge.seed");
}

// Binds the folded level before the next one opens, so later seeds depend on it; after the last
// level it is the closing challenge that does.
void close_level(MurokMerlinTranscript& t, const Digest& folded) { t.append_message("fold.folded.digest", folded); }

// Appends the final leaf's digest and draws the closing challenge.
Digest close_fold(MurokMerlinTranscript& t, const PolyVec<2>& final_leaf) {
  t.append_message("fold.final.commitment", digest_polyvec(final_leaf));
  return t.challenge_seed("fold.transcript.digest");
}

// The list digest of the leaves at positions first, first + 2, first + 4, ...
Expected<Digest> half_level_digest(std::string_view label, std::span<const PolyVec<2>> level, std::size_t first) {
  // The count is exact because levels have 64, 32, 16, 8, 4 or 2 leaves. With 64, first = 0 visits
  // 0 to 62 and first = 1 visits 1 to 63, 32 leaves each.
  PolyVecListDigest digest(label, level.size() / 2);
  for (std::size_t i = first; i < level.size(); i += 2)
    if (const MurokErrorCode rc = digest.add(level[i]); rc != MUROK_OK) return std::unexpected(rc);
  return digest.finalize();
}

// One level of the fold: hashes both halves of `level`, appends them, draws the seed, folds the
// neighbour pairs in place, shrinks `level` to the next level and appends its digest.
Expected<FoldLayerV3> fold_level(MurokMerlinTranscript& t, std::uint64_t index, std::vector<PolyVec<2>>& level) {
  // Both halves must be hashed before the loop below, which overwrites the leaves in place.
  const Expected<Digest> left = half_level_digest(kLeftLevelLabel, level, 0);
  if (!left) return std::unexpected(left.error());
  const Expected<Digest> right = half_level_digest(kRightLevelLabel, level, 1);
  if (!right) return std::unexpected(right.error());
  FoldLayerV3 layer{.left_digest = *left, .right_digest = *right};
  layer.challenge_seed = open_level(t, index, layer.left_digest, layer.right_digest);

  const Poly x = fold_level_challenge(layer.challenge_seed);
  const std::size_t half = level.size() / 2;
  for (std::size_t k = 0; k < half; ++k) {  // element k is written after elements 2k, 2k + 1 are read
    const Expected<PolyVec<2>> folded = polyvec_linear_fold(level[2 * k], level[2 * k + 1], x);
    // A failure here can leave `level` partly folded; both callers return at once and drop it.
    if (!folded) return std::unexpected(folded.error());
    level[k] = *folded;
  }
  // The upper half still holds leaves of the old level, so it must go before the next level is
  // hashed.
  level.resize(half);
  const Expected<Digest> next = digest_polyvec_list(kNextLevelLabel, level);
  if (!next) return std::unexpected(next.error());
  layer.folded_digest = *next;
  close_level(t, layer.folded_digest);
  return layer;
}

// True when every coefficient but the constant one is zero.
bool is_constant(const Poly& c) {
  return std::all_of(c.coeffs.begin() + 1, c.coeffs.end(), [](std::uint64_t v) { return v == 0; });
}

// Both verifiers call this first, so a malformed final pair gives the domain error before any
// hashing or comparison.
bool valid_final_pair(const LogFoldProofV3& proof) {
  return lattice::validate_polyvec_coeff_domain(proof.final_commitment) &&
         lattice::validate_polyvec_coeff_domain(proof.final_opening);
}

}  // namespace

Expected<PolyVec<2>> polyvec_scalar_mul_poly(const PolyVec<2>& v, const Poly& p) {
  if (!lattice::validate_polyvec_coeff_domain(v) || !lattice::is_valid_coeff_operand(p))
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return polyvec_scalar_mul_poly_ct_canonical(v, p);
}

// Each of the two components is multiplied by the same p, independently of the other.
PolyVec<2> polyvec_scalar_mul_poly_ct_canonical(const PolyVec<2>& v, const Poly& p) {
  PolyVec<2> product;
  for (std::size_t i = 0; i < 2; ++i) lattice::poly_mul_negacyclic_ntt_ct_canonical(product[i], v[i], p);
  return product;
}

Expected<PolyVec<2>> polyvec_linear_fold(const PolyVec<2>& left, const PolyVec<2>& right, const Poly& c) {
  if (!lattice::validate_polyvec_coeff_domain(left) || !lattice::validate_polyvec_coeff_domain(right) ||
      !lattice::is_valid_coeff_operand(c))
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  PolyVec<2> sum = left;
  // This branch depends on c, which is why c must be public. With c = 3, a left coefficient 5 and
  // a right coefficient 2 give 5 + 3 * 2 = 11, reduced mod q; c = 0 returns left unchanged.
  if (is_constant(c)) {
    // The fold's challenge: c·right is right scaled coefficient-wise, no transform needed.
    for (std::size_t m = 0; m < 2; ++m)
      for (std::size_t k = 0; k < lattice::kN; ++k)
        sum[m].coeffs[k] = lattice::add_mod(sum[m].coeffs[k], lattice::mul_mod(c.coeffs[0], right[m].coeffs[k]));
    return sum;
  }
  for (std::size_t m = 0; m < 2; ++m) {
    Poly product;
    lattice::poly_mul_negacyclic_ntt_ct_canonical(product, right[m], c);
    lattice::poly_add_assign_ct_canonical(sum[m], product);
  }
  return sum;
}

MurokMerlinTranscript build_fold_transcript_v3(const Digest& ring_root, const SpendBinding& binding) {
  MurokMerlinTranscript t("Murok_v3_LogFolding");
  t.append_message("protocol", common::as_bytes("Murok-Native-v3-LogFolding"));
  t.append_u32("wire.version", 3);
  append_ring_binding(t, ring_root, binding);
  return t;
}

// The transcript label, protocol string and version all differ from v3, and the arity goes in
// before the digests, so the two openings do not share challenges.
MurokMerlinTranscript build_fold_transcript_arity4_v4(const Digest& ring_root, const SpendBinding& binding) {
  MurokMerlinTranscript t("Murok_v4_Arity4LogFolding");
  t.append_message("protocol", common::as_bytes("Murok-Native-v4-Arity4LogFolding"));
  t.append_u32("wire.version", 4);
  t.append_u32("fold.arity", 4);
  append_ring_binding(t, ring_root, binding);
  return t;
}

Poly fold_level_challenge(lattice::SeedView challenge_seed) {
  return expand_field_scalar_challenge_poly_from_seed(challenge_seed);
}

Expected<LogFoldProofV3> prove_log_fold_v3(Ring ring, const Digest& ring_root, const SpendBinding& binding) {
  MurokMerlinTranscript t = build_fold_transcript_v3(ring_root, binding);
  // The fold works in place and the ring is a read-only view, so it runs on a copy.
  std::vector<PolyVec<2>> level(ring.begin(), ring.end());
  LogFoldProofV3 proof;
  for (std::size_t i = 0; i < kFoldLevels; ++i) {
    const Expected<FoldLayerV3> layer = fold_level(t, i, level);
    if (!layer) return std::unexpected(layer.error());
    proof.layers[i] = *layer;
  }
  // Six halvings leave exactly one leaf, so front() exists and is the whole level.
  proof.final_commitment = level.front();
  proof.final_opening = level.front();
  proof.fold_transcript_digest = close_fold(t, level.front());
  return proof;
}

MurokErrorCode verify_log_fold_proof_v3(const Digest& ring_root, const SpendBinding& binding,
                                        const LogFoldProofV3& proof) {
  if (!valid_final_pair(proof)) return MUROK_MP_ERR_DOMAIN;
  MurokMerlinTranscript t = build_fold_transcript_v3(ring_root, binding);
  for (std::size_t i = 0; i < kFoldLevels; ++i) {
    const FoldLayerV3& layer = proof.layers[i];
    // The recorded seed is compared but never appended. Drawing it also moves the transcript on,
    // so the levels must be replayed in order from 0.
    if (open_level(t, i, layer.left_digest, layer.right_digest) != layer.challenge_seed)
      return MUROK_MP_ERR_INVALID_PROOF;
    close_level(t, layer.folded_digest);
  }
  // The last level's folded digest and the final leaf have no later seed to expose a change, so
  // this comparison is what covers them.
  if (close_fold(t, proof.final_commitment) != proof.fold_transcript_digest) return MUROK_MP_ERR_INVALID_PROOF;
  if (!lattice::polyvec_ct_eq(proof.final_commitment, proof.final_opening)) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

MurokErrorCode verify_log_fold_proof_against_ring_v3(Ring ring, const SpendBinding& binding,
                                                     const LogFoldProofV3& proof) {
  if (!valid_final_pair(proof)) return MUROK_MP_ERR_DOMAIN;
  // The root is computed from the leaves, not taken from the caller, so a proof opened with
  // another root already differs in the seed of level 0.
  const Expected<Digest> ring_root = digest_polyvec_list(kRingLeavesLabel, ring);
  if (!ring_root) return ring_root.error();
  MurokMerlinTranscript t = build_fold_transcript_v3(*ring_root, binding);
  std::vector<PolyVec<2>> level(ring.begin(), ring.end());
  for (std::size_t i = 0; i < kFoldLevels; ++i) {
    // Each call advances the transcript and replaces `level` by the next one, so the loop ends
    // with the recomputed last leaf in front.
    const Expected<FoldLayerV3> layer = fold_level(t, i, level);
    if (!layer) return layer.error();
    // Compares all four digests of the level at once and stops before folding further.
    if (*layer != proof.layers[i]) return MUROK_MP_ERR_INVALID_PROOF;
  }
  // Both comparisons run whatever the first one finds.
  const bool leaf_matches = lattice::polyvec_ct_eq(level.front(), proof.final_commitment);
  const bool opening_matches = lattice::polyvec_ct_eq(proof.final_commitment, proof.final_opening);
  if (!(leaf_matches & opening_matches)) return MUROK_MP_ERR_INVALID_PROOF;
  // The recomputed leaf equals the recorded commitment by now, so a mismatch here points to the
  // recorded closing challenge.
  if (close_fold(t, level.front()) != proof.fold_transcript_digest) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

}  // namespace murok::proofs::native
