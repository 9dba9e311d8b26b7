#pragma once
// The small arithmetic of the log-membership proof: its bound parameters and norm checks, its
// small-mask sampler, and the polynomial sum and product the proof is written with.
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

// (a + b) mod q coefficient-wise; the zero polynomial when either is not a valid operand.
Poly poly_add(const Poly& a, const Poly& b);
// a·b in R_q, coefficient domain. -4 unless both are valid operands. When b is a sparse challenge
// (every coefficient 0, 1 or q - 1) the product is taken by signed rotations of a, which inspects
// only b's values; else, when a is one, by rotations of b; else through the NTT. The three ways
// give the same product. To multiply a secret by a public challenge, pass the challenge as b.
Expected<Poly> poly_mul(const Poly& a, const Poly& b);

}  // namespace murok::proofs::native
