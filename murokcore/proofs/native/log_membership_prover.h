#pragma once
// Construction of the log-membership proof v3 (the verifier and the records are in log_membership.h).
//
// The fold half runs once per call. The same-witness half is a masked opening with rejection
// sampling: attempt k draws the anchor blinding r, its mask y_r and the secret mask y from the
// masking seed and k, publishes M = L + B·r, commits w_same = A·y + B·y_r and w_linking = H·y,
// draws the challenge c and answers z_secret = y + c·s, z_anchor_blinding = y_r + c·r. The first
// attempt whose responses are within the bound and that passes verify_log_membership_v3 is kept.
// Everything is derived from the seeds, the counter and the inputs: a given input always takes
// the same number of attempts and yields byte-identical results, and no randomness is drawn.
//
// Secrets (the spend secret, the masking seed) are borrowed and never copied into the result;
// every secret intermediate (r, y_r, y and their products with c) is wiped before the attempt
// ends, and arithmetic on them is constant time. Pure functions, safe on any number of threads.

#include <cstdint>
#include <string_view>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership.h"
#include "murokcore/proofs/native/log_membership_arith.h"

namespace murok::proofs::native {

using lattice::PolyMat;
using lattice::SeedView;

// Labels the secret masks y: mask i of attempt k is sample_masking_poly_uniform_with_dst(masking
// seed, k, kSecretMaskLabel ‖ LE16(i)). Verifiers never recompute y, so the text is this prover's
// own; it is fixed because it decides every proof the library builds.
inline constexpr std::string_view kSecretMaskLabel = "Murok-Native-v3-LogMembership-Masking-Y-v1";
static_assert(kSecretMaskLabel.size() == 42);

// The anchor blinding base B (public, coefficient domain): member 0 coefficients 0..255, then
// member 1, each the uniform residue sample_uniform_mod_q_from_blake3_xof(
// "log-membership.anchor-blinding-base.coeff.v2", [masking seed, t]) where t is the next 8 bytes of
// the BLAKE3 extendable output over "Murok-Native-v3-LogMembership-AnchorBlindingBase" ‖ seed.
PolyVec<2> derive_anchor_blinding_base(SeedView masking_seed);

// The public matrices and base of one construction, derived once per call.
struct MembershipBases {
  PolyMat<2, 2> a;         // from the same-witness seed
  PolyMat<2, 2> h;         // the linking base
  PolyVec<2> anchor_base;  // B, from the masking seed
};
MembershipBases derive_membership_bases(SeedView same_witness_seed, SeedView masking_seed);

// The public values the statement carries whatever the attempt.
struct LogMembershipClaimV3 {
  Digest ring_root{};  // of the ring the proof is built over
  SpendBinding binding{};
  lattice::Seed same_witness_seed{};
  PolyVec<2> linking_tag{};  // T = H·s; taken as given
};

// The secret side, borrowed: the caller owns and wipes it.
struct LogMembershipSecretsV3 {
  const PolyVec<2>& spent_leaf;    // L, the ring member at the real index (= A·s)
  const PolyVec<2>& spend_secret;  // s
  SeedView masking_seed;           // seed of B and of r, y_r, y in every attempt
};

struct LogMembershipV3 {
  LogMembershipPublicV3 statement;
  LogMembershipProofV3 proof;
};

// One attempt with counter k over a finished fold record: the statement and the proof whose fold
// part, path digests and hidden inclusion digest are `fold_record`'s (its other fields are
// ignored), with w_same, w_linking, both responses and the transcript digest computed. Nothing is
// checked against the bound; nothing fails.
// REQUIRES: spent_leaf and spend_secret coefficient-domain and reduced (unchecked: they are
// secret, and the products are constant time only for valid operands).
LogMembershipV3 log_membership_attempt_v3(const LogMembershipClaimV3& claim, const LogMembershipSecretsV3& secrets,
                                          const MembershipBases& bases, const LogMembershipProofV3& fold_record,
                                          std::uint16_t attempt);

// The construction: the fold of `ring` (opened with claim.ring_root and claim.binding), then
// attempts k = 0, 1, ... until one is accepted. -4 when spend_secret, spent_leaf or a ring leaf is
// not coefficient-domain and reduced; -5 when params.max_attempts is 0 or no attempt among the
// first max_attempts is accepted (beta >= gamma accepts none); other codes pass through.
Expected<LogMembershipV3> build_log_membership_proof_v3(Ring ring, const LogMembershipClaimV3& claim,
                                                        const LogMembershipSecretsV3& secrets,
                                                        const MembershipBoundParams& params);

}  // namespace murok::proofs::native
