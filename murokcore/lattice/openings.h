#pragma once
// Zero and balance openings: non-interactive sigma proofs (Fiat-Shamir, sparse +-1 challenge of
// weight 39) that an amount commitment D = A*s + e opens to amount zero (s[0] = 0) with short s and
// e, without revealing them. A balance opening proves this for D = sum(inputs) - sum(outputs) -
// fee, i.e. that the hidden amounts of a transfer balance.
//
// Proof generation is deterministic: masks are digests of the statement, the witness and an attempt
// counter, so equal inputs give byte-identical openings. Verifiers recompute the challenge, the
// digests and the mask commitment and answer MUROK_MP_ERR_INVALID_PROOF (-2) on any difference,
// without saying which check failed; they stop at the first failing check.
//
// These openings are consensus: bounds, labels and framing are fixed. Every function is pure and
// thread-safe. Secret arithmetic (c*s, masks, witness sums) runs in constant time and every secret
// intermediate is wiped before the call returns.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/ntt.h"

namespace murok::lattice {

inline constexpr std::size_t kSigmaChallengeWeight = 39;
inline constexpr int kSigmaMaxAttempts = 256;
inline constexpr std::uint64_t kWitnessMaskBound = 64;  // witness masks lie in -64..64
inline constexpr std::uint64_t kErrorMaskBound = 32;    // error masks lie in -32..32
inline constexpr std::uint64_t kWitnessBoundCap = 83886016;
inline constexpr std::uint64_t kErrorBoundCap = 83886048;
static_assert(kWitnessBoundCap + kWitnessMaskBound == (kQ - 1) / 2 && kErrorBoundCap + kErrorMaskBound == (kQ - 1) / 2,
              "a bound never exceeds (q - 1) / 2");
inline constexpr std::uint64_t kWitnessL2Factor = 6 * kN;  // 1536
inline constexpr std::uint64_t kErrorL2Factor = 5 * kN;    // 1280
// The bound verifiers of the range proofs pass for both norms.
inline constexpr std::uint64_t kHalfModulusBound = (kQ - 1) / 2;

inline constexpr std::string_view kZeroSeedLabel = "mlwe.zero.sigma.seed.v12";
inline constexpr std::string_view kZeroChallengeLabel = "mlwe.zero.sigma.challenge.v12";
inline constexpr std::string_view kBalanceSeedLabel = "mlwe.balance.sigma.seed.v12";
inline constexpr std::string_view kBalanceChallengeLabel = "mlwe.balance.sigma.challenge.v12";

// A zero or balance opening. Public; every polynomial is coefficient-domain and reduced.
struct MlweZeroOpeningV5 {
  Digest32 opening_digest{};
  PolyVec<kAmountColumns> witness_response;  // z_w = y_w + c*s, member 0 zero
  PolyVec<kAmountRows> error_response;       // z_e = y_e + c*e
  PolyVec<kAmountRows> mask_commitment;      // W = A*y_w + y_e
  std::uint64_t challenge_tag = 0;
  std::uint64_t witness_linf = 0;  // centred infinity norm of z_w
  std::uint64_t error_linf = 0;    // centred infinity norm of z_e

  friend bool operator==(const MlweZeroOpeningV5&, const MlweZeroOpeningV5&) = default;
};

// Response bounds of an opening.
struct OpeningBounds {
  std::uint64_t witness;
  std::uint64_t error;
  friend bool operator==(const OpeningBounds&, const OpeningBounds&) = default;
};
// Zero opening: min(39*|s|inf, cap_w) + 64 and min(39*|e|inf, cap_e) + 32, branch-free (the
// norms are secret). REQUIRES: norms at most (q - 1) / 2.
OpeningBounds zero_opening_bounds(std::uint64_t witness_norm, std::uint64_t error_norm);
// Balance opening over n_in inputs and n_out outputs: t = 78*(n_in + n_out + 1), then
// min(t, cap_w) + 64 and min(t, cap_e) + 32.
OpeningBounds balance_opening_bounds(std::size_t n_in, std::size_t n_out);
// The squared-l2 bound factor * bound^2 in 128 bits, saturating at the largest value (the exact
// product can exceed 128 bits only for bounds that already admit every reduced vector).
u128 opening_l2_bound(std::uint64_t factor, std::uint64_t bound);

struct SigmaChallenge {
  Poly challenge;  // exactly 39 coefficients in {1, q - 1}, domain 0
  std::uint64_t tag = 0;
};

// The sparse challenge over the transcript of label, mask commitment W, difference D, CRS digest,
// asset id and context, with its 64-bit tag. Public data: not constant time.
SigmaChallenge sigma_challenge_poly_v6(std::string_view label, const PolyVec<kAmountRows>& mask_commitment,
                                       const PolyVec<kAmountRows>& difference, const Digest32& crs_digest,
                                       SeedView asset_id, common::ByteSpan context);

// The response z = y + c*v member by member, coefficient domain, constant time in the mask y and
// the witness v (the product runs through the unchecked transforms). REQUIRES: c, y and v reduced
// with domain 0. The product's scratch is wiped.
template <std::size_t K>
PolyVec<K> sigma_response(const Poly& challenge, const PolyVec<K>& mask, const PolyVec<K>& witness) {
  PolyVec<K> z = mask;
  Poly product;
  for (std::size_t i = 0; i < K; ++i) {
    poly_mul_negacyclic_ntt_ct_canonical(product, witness[i], challenge);
    poly_add_assign_ct_canonical(z[i], product);
  }
  product.zeroize();
  return z;
}

// The sigma proof that D = A*s + e with s[0] = 0 and responses within (witness_bound,
// error_bound). -2 when s[0] is not zero or s, e or D is not reduced in the coefficient domain; -5
// when 256 attempts are all rejected by the bounds. `opening_digest` is left zero for the caller.
Expected<MlweZeroOpeningV5> build_zero_opening_sigma_from_witness_v5(
    const AmountCrs& crs, const PolyVec<kAmountRows>& difference, const PolyVec<kAmountColumns>& s,
    const PolyVec<kAmountRows>& e, std::uint64_t witness_bound, std::uint64_t error_bound, std::string_view seed_label,
    std::string_view challenge_label);

// ---- zero opening -----------------------------------------------------------------------------

// Proves that C (opened by s, e) commits to zero, with bounds 39*|s|inf + 64 and 39*|e|inf + 32
// (capped). Codes as for the sigma builder.
Expected<MlweZeroOpeningV5> mlwe_build_zero_opening_v5(const AmountCrs& crs, const PolyVec<kAmountRows>& c,
                                                       const PolyVec<kAmountColumns>& s, const PolyVec<kAmountRows>& e);
Expected<MlweZeroOpeningV5> mlwe_build_zero_opening_v5(const PolyVec<kAmountRows>& c, const PolyVec<kAmountColumns>& s,
                                                       const PolyVec<kAmountRows>& e, SeedView crs_seed,
                                                       common::ByteSpan context);

// digest_bytes of C, the opening's fields (not its digest), the CRS digest, seed and context.
Digest32 mlwe_zero_opening_digest_v5(const MlweZeroOpeningV5& opening, const PolyVec<kAmountRows>& c,
                                     const Digest32& crs_digest, SeedView crs_seed, common::ByteSpan context);

// 0 when `opening` proves that C opens to zero within the caller's bounds, else -2.
[[nodiscard]] MurokErrorCode mlwe_verify_zero_opening_v5(const AmountCrs& crs, const PolyVec<kAmountRows>& c,
                                                         const MlweZeroOpeningV5& opening, std::uint64_t witness_bound,
                                                         std::uint64_t error_bound);
[[nodiscard]] MurokErrorCode mlwe_verify_zero_opening_v5(const PolyVec<kAmountRows>& c,
                                                         const MlweZeroOpeningV5& opening, SeedView crs_seed,
                                                         common::ByteSpan context, std::uint64_t witness_bound,
                                                         std::uint64_t error_bound);

// ---- balance opening --------------------------------------------------------------------------

// Proves that the committed input amounts equal the outputs plus the fee. -5 when the summed
// blinding or error (or the amount difference) exceeds 2*(n_in + n_out) + 2 in centred infinity
// norm; -2 when the amounts do not balance or a witness sum is not reduced; otherwise the sigma
// builder's codes.
Expected<MlweZeroOpeningV5> mlwe_build_balance_opening_v5(const AmountCrs& crs,
                                                          std::span<const MlweAmountWitnessV5> inputs,
                                                          std::span<const MlweAmountWitnessV5> outputs,
                                                          const MlweAmountWitnessV5& fee);
Expected<MlweZeroOpeningV5> mlwe_build_balance_opening_v5(std::span<const MlweAmountWitnessV5> inputs,
                                                          std::span<const MlweAmountWitnessV5> outputs,
                                                          const MlweAmountWitnessV5& fee, SeedView crs_seed,
                                                          common::ByteSpan context);

// As the zero-opening digest, without a commitment and under the balance label.
Digest32 mlwe_balance_opening_digest_v5(const MlweZeroOpeningV5& opening, const Digest32& crs_digest,
                                        SeedView crs_seed, common::ByteSpan context);

// 0 when `opening` proves that the commitments balance, else -2. Input i must carry role 0 and
// index i, output j role 1 and index j, the fee role 2 and index 0; both lists must be non-empty.
[[nodiscard]] MurokErrorCode mlwe_verify_balance_opening_v5(const AmountCrs& crs,
                                                            std::span<const MlweAmountCommitmentV5> inputs,
                                                            std::span<const MlweAmountCommitmentV5> outputs,
                                                            const MlweAmountCommitmentV5& fee,
                                                            const MlweZeroOpeningV5& opening);
[[nodiscard]] MurokErrorCode mlwe_verify_balance_opening_v5(std::span<const MlweAmountCommitmentV5> inputs,
                                                            std::span<const MlweAmountCommitmentV5> outputs,
                                                            const MlweAmountCommitmentV5& fee,
                                                            const MlweZeroOpeningV5& opening, SeedView crs_seed,
                                                            common::ByteSpan context);

// ---- reconstruction ---------------------------------------------------------------------------

// W' = A*z_w + z_e - c*D. -2 when the challenge is not reduced in the coefficient domain, or when a
// response or D is not.
Expected<PolyVec<kAmountRows>> sigma_reconstruct_mask_commitment_v5(const AmountCrs& crs,
                                                                    const PolyVec<kAmountColumns>& witness_response,
                                                                    const PolyVec<kAmountRows>& error_response,
                                                                    const PolyVec<kAmountRows>& difference,
                                                                    const Poly& challenge);

}  // namespace murok::lattice
