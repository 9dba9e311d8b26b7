#pragma once
// The rank-2 Module-LWE relation b = A*s + e over R_q, checked for a host that holds all four
// values (A and b public, s and e secret). Every operand is a coefficient-form polynomial; A is
// row-major. Pure functions, safe on any number of threads.

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::lattice {

// True when b = A*s + e, every coefficient and form flag compared. No branch or memory index
// depends on s, e or b: the products run on the constant-time NTT, and the comparison accumulates
// every difference and decides once. REQUIRES: all ten polynomials coefficient-form and reduced
// (the answer is unspecified otherwise).
[[nodiscard]] bool lwe_relation_holds_ct_canonical(const PolyVec<2>& b, const PolyMat<2, 2>& a, const PolyVec<2>& s,
                                                   const PolyVec<2>& e);

// MUROK_OK when b = A*s + e; MUROK_MP_ERR_INVALID_PROOF when not; MUROK_MP_ERR_DOMAIN when any of the
// ten polynomials is not coefficient-form and reduced (that check may stop at the first offender).
[[nodiscard]] MurokErrorCode verify_lwe_relation(const PolyVec<2>& b, const PolyMat<2, 2>& a, const PolyVec<2>& s,
                                                 const PolyVec<2>& e);

}  // namespace murok::lattice
