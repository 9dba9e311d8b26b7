#pragma once
// The small arithmetic of the log-membership proof: its bound parameters and norm checks and its
// small-mask sampler. (Its polynomial sum and product are range_poly_checks.h's poly_add and
// poly_mul: the same operations.)
//
// q = 167772161. A polynomial is *reduced* when every coefficient is at most q - 1 and a *valid
// operand* when it is also in the coefficient domain. The centred magnitude of a coefficient v is
// v when v <= (q - 1) / 2, else q - v.
// Pure functions, safe on any number of threads.

#include <cstdint>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"

namespace murok::proofs::native {

using lattice::Poly;
using lattice::PolyVec;
using lattice::SeedView;

// Response bounds and the prover's attempt limit. Verification reads gamma and beta only: every
// response coefficient must have a centred magnitude strictly below gamma - beta.
struct MembershipBoundParams {
  std::uint32_t gamma = 0;
  std::uint32_t beta = 0;
  std::uint16_t max_attempts = 0;
};
// What the library passes to the transfer prover and verifier: gamma 2^19 (the range of the
// masks y), beta 78, at most 512 attempts.
inline constexpr MembershipBoundParams kMembershipBoundParams{524288, 78, 512};

inline constexpr std::uint64_t kHalfQ = (lattice::kQ - 1) / 2;  // 83886080 = 0x5000000

// v for v <= (q - 1) / 2, else q - v. Branch-free. REQUIRES: v <= q - 1.
std::uint64_t centred_magnitude(std::uint64_t v);

// -2 when beta >= gamma; -4 when p is not a valid operand; -2 when a coefficient's centred
// magnitude reaches gamma - beta; else 0. In that order.
[[nodiscard]] MurokErrorCode check_poly_bound(const Poly& p, const MembershipBoundParams& params);
// The same over a vector: beta >= gamma (-2), then both members' domain and reduction (-4), then
// the bound over member 0 and member 1 (-2).
[[nodiscard]] MurokErrorCode check_polyvec_bound(const PolyVec<2>& v, const MembershipBoundParams& params);

// Coefficients in [-32, 32] mod q, domain 0: byte i of the BLAKE3 extendable output over
// "Murok-Native-v3-LogMembership-SmallMask" ‖ seed ‖ LE16(attempt) ‖ LE64(tag) gives
// (b mod 65) - 32. Never fails; constant time in the output bytes (they blind a secret).
Poly sample_v3_small_poly(SeedView seed, std::uint16_t attempt, std::uint64_t tag);

}  // namespace murok::proofs::native
