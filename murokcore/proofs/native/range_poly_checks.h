#pragma once
// Polynomial-level predicates for range and amount relations: zero, the constant one, a centred
// norm bound, coefficient-wise sum and difference, the product in R_q, and the quadratic bit
// relation a*(a - b) - (c + b*d) checked against a norm bound. No exported transfer-proof
// operation calls them.
//
// The predicates answer false and poly_add/poly_sub give the zero polynomial for an operand that is
// not valid in the coefficient domain (domain 0, every coefficient at most q - 1); the others
// answer MUROK_MP_ERR_DOMAIN (-4) for it, and MUROK_MP_ERR_INVALID_PROOF (-2) for a failed
// relation. Public values: not constant time. Pure functions; thread-safe.

#include <cstdint>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::proofs::native {

// Valid in the coefficient domain and every coefficient 0.
bool poly_is_zero(const lattice::Poly& p);
// Valid in the coefficient domain, coefficient 0 equal to 1 and the others 0.
bool poly_is_one_constant(const lattice::Poly& p);
// Valid in the coefficient domain and every centred |c| (c, or q - c above (q - 1) / 2) at most
// `bound`.
bool poly_within_centered_bound(const lattice::Poly& p, std::uint64_t bound);

// (a + b) and (a - b) mod q, domain 0; the zero polynomial unless both are valid in the
// coefficient domain.
lattice::Poly poly_add(const lattice::Poly& a, const lattice::Poly& b);
lattice::Poly poly_sub(const lattice::Poly& a, const lattice::Poly& b);
// a * b in R_q (domain 0); -4 unless both are valid in the coefficient domain.
Expected<lattice::Poly> poly_mul(const lattice::Poly& a, const lattice::Poly& b);

// -4 for the first of a, b, c, d not valid in the coefficient domain; else 0 when
// r = a*(a - b) - (c + b*d) lies within the centred `bound`, and -2 otherwise. With b = 1,
// c = d = 0 and bound 0 it holds exactly when a*(a - 1) = 0.
[[nodiscard]] MurokErrorCode verify_binary_product_equation_candidate(const lattice::Poly& a, const lattice::Poly& b,
                                                                      const lattice::Poly& c, const lattice::Poly& d,
                                                                      std::uint64_t bound);

}  // namespace murok::proofs::native
