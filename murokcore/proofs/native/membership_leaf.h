#pragma once
// The ring leaf of a spend secret and the two public 2x2 matrices of the membership proof.
//
// A ring leaf is the zero-error Module-LWE commitment A(seed)·s of a spend secret s (a rank-2
// vector of short polynomials); the wallet derives it when it receives an output, and the transfer
// prover finds the spent leaf among the 64 ring members by it. The linking base H maps the same
// secret to the linking tag H·s, which the nullifier is computed from.
// Pure functions, safe on any number of threads; the secret is handled in constant time.

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"

namespace murok::proofs::native {

using lattice::PolyMat;
using lattice::PolyVec;
using lattice::SeedView;

// H's expansion label and its fixed seed: the 31 characters "Murok-Linking-Base-v1-Seed-0001"
// followed by one zero byte.
inline constexpr std::string_view kLinkingBaseDst = "Murok-Lattice-Linking-H-SHAKE128-v1";
inline constexpr lattice::Seed kLinkingBaseSeed = {'M', 'u', 'r', 'o', 'k', '-', 'L', 'i', 'n', 'k', 'i',
                                                   'n', 'g', '-', 'B', 'a', 's', 'e', '-', 'v', '1', '-',
                                                   'S', 'e', 'e', 'd', '-', '0', '0', '0', '1', 0};

// A: entry (row, column) is expand_poly_ntt_with_dst("Murok-Lattice-MatA-SHAKE128-v1", seed, row,
// column), in the NTT domain. Expanded afresh at every call; nothing is cached.
PolyMat<2, 2> membership_matrix_a(SeedView same_witness_seed);
// H: the same expansion under kLinkingBaseDst and kLinkingBaseSeed.
PolyMat<2, 2> linking_base_h();

// A·z with no error term (module_lwe_commit_ntt(A, z, 0)), coefficient domain. -4 unless every
// entry of a_ntt is NTT-domain and reduced and z is coefficient-domain and reduced.
Expected<PolyVec<2>> module_lwe_linear_zero_error(const PolyMat<2, 2>& a_ntt, const PolyVec<2>& z);

// The membership leaf A(seed)·s. -4 when a member of s is not coefficient-domain and reduced.
// Deterministic in (s, seed).
Expected<PolyVec<2>> derive_native_membership_selected_commitment(const PolyVec<2>& spend_secret,
                                                                  SeedView same_witness_seed);

// The linking tag H·s, coefficient domain: the one value a spend of s publishes whatever its ring,
// so that a second spend of the same secret is seen. The prover and the wallet's key-image export
// both derive it here. -4 when a member of s is not coefficient-domain and reduced.
Expected<PolyVec<2>> derive_linking_tag(const PolyVec<2>& spend_secret);

}  // namespace murok::proofs::native
