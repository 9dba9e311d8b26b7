#pragma once
// PolyVec operations shared by the hidden-amount range proofs: scaling by a field scalar, the linear
// map A*z + e over the amount matrix, and the small deterministic sigma masks of the bitness proof.
// A member is "valid" here when it is in the coefficient domain with every coefficient at most q - 1.
//
// Nothing reports an error: a malformed member becomes, or contributes, the zero polynomial, so
// callers validate their inputs first. Pure and thread-safe.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/core.h"

namespace murok::proofs::native {

using lattice::AmountCrs;
using lattice::PolyVec;
// v * x mod q member by member; a member with a domain above 1 or an unreduced coefficient becomes
// the zero polynomial (domain 0). A scalar of q or more is reduced first.
using lattice::scalar_mul_polyvec;

// The prover's sigma-mask labels: 46 bytes for the witness form, 44 for the error form.
inline constexpr std::string_view kSimulatedWitnessLabel = "hidden-range.mlwe.bitness.simulated.witness.v7";
inline constexpr std::string_view kRealMaskWitnessLabel = "hidden-range.mlwe.bitness.real.mask.witness.v7";
inline constexpr std::string_view kSimulatedErrorLabel = "hidden-range.mlwe.bitness.simulated.error.v7";
inline constexpr std::string_view kRealMaskErrorLabel = "hidden-range.mlwe.bitness.real.mask.error.v7";

// A*z + e with A the amount matrix of `crs` (derive_mlwe_amount_matrix_v5): row r is
// sum_c A[r][c] * z[c] in R_q plus e[r] (polyvec_add_assign). A member of z that is not valid
// contributes the zero product; a member of e that is not valid zeroes its row.
PolyVec<5> polyvec_linear_eval(const PolyVec<6>& z, const PolyVec<5>& e, const AmountCrs& crs);
// The same, deriving the matrix from the CRS seed and context (7,680 BLAKE3 draws per call).
PolyVec<5> polyvec_linear_eval(const PolyVec<6>& z, const PolyVec<5>& e, lattice::SeedView crs,
                               common::ByteSpan context);

// Deterministic masks with coefficients in [-8, 8] (mod q), coefficient domain. Coefficient j of
// member m is (h mod 17) - 8 for h the first 8 bytes (LE) of range_ipa_hidden::digest_bytes(label;
// role, index, bit position, branch, u32 m, u32 j, raw image of the bit commitment's vector, its
// commitment digest, CRS seed, context). K = 6 leaves member 0 zero and draws members 1..5 (REQUIRES:
// a 46-byte label); K = 5 draws all five (REQUIRES: a 44-byte label).
template <std::size_t K>
PolyVec<K> derive_sigma_polyvec(std::string_view label, std::uint8_t role, std::uint32_t index,
                                std::uint32_t bit_position, std::uint8_t branch,
                                const lattice::MlweAmountCommitmentV5& bit_commitment, lattice::SeedView crs,
                                common::ByteSpan context);

}  // namespace murok::proofs::native
