#pragma once
// Checked ring operations: the strict twins of the validating operations of core.h. Where those
// absorb a bad operand (the result becomes the zero polynomial), these report it and leave every
// operand exactly as it was:
//  - MUROK_MP_ERR_DOMAIN (-4): a domain flag other than the one required, or a coefficient above
//    q - 1;
//  - MUROK_MP_ERR_LIMIT_EXCEEDED (-5): reserved for a product accumulator above 64 bits, which
//    operands that pass the checks cannot produce (see schoolbook_mul_checked).
// Pure functions over caller-owned values; thread-safe. Not constant time: the checks branch on
// the operands, so these serve public values.

#include <cstdint>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::lattice {

// 0 when p has domain 0 (respectively 1) and every coefficient is at most q - 1, else -4.
[[nodiscard]] MurokErrorCode poly_coeff_domain_check(const Poly& p);
[[nodiscard]] MurokErrorCode poly_ntt_domain_check(const Poly& p);
// poly_coeff_domain_check as the raw i32 status (0 or -4).
[[nodiscard]] std::int32_t poly_coeff_domain_status(const Poly& p);

// a <- (a + b) mod q, respectively (a - b) mod q, coefficient-wise. REQUIRES (else -4, a
// untouched): a and b valid coefficient-domain operands; a is inspected first.
[[nodiscard]] MurokErrorCode poly_add_assign_checked(Poly& a, const Poly& b);
[[nodiscard]] MurokErrorCode poly_sub_assign_checked(Poly& a, const Poly& b);
// a <- a * (scalar mod q) coefficient-wise, domain kept, so NTT-domain values scale too.
// REQUIRES (else -4, a untouched): domain 0 or 1 and every coefficient at most q - 1.
[[nodiscard]] MurokErrorCode poly_scalar_mul_assign_checked(Poly& a, std::uint64_t scalar);
// The negacyclic product (domain 0), equal to schoolbook_mul. -4 unless both are valid
// coefficient-domain operands.
Expected<Poly> schoolbook_mul_checked(const Poly& a, const Poly& b);

}  // namespace murok::lattice
