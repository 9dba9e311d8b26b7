#include "murokcore/lattice/checked.h"

#include <limits>

namespace murok::lattice {

// The product accumulates up to kN terms, each below q^2, per 128-bit slot; for reduced operands
// no slot reaches 2^64, so the "accumulator above 64 bits" refusal (-5) never applies once the
// operands have passed their checks, and the checked product is the validating one.
static_assert(static_cast<u128>(kN) * kQMinus1 * kQMinus1 <= std::numeric_limits<std::uint64_t>::max());

MurokErrorCode poly_coeff_domain_check(const Poly& p) {
  return is_valid_coeff_operand(p) ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

MurokErrorCode poly_ntt_domain_check(const Poly& p) {
  return p.domain == kNttDomain && coeffs_reduced(p) ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

std::int32_t poly_coeff_domain_status(const Poly& p) { return poly_coeff_domain_check(p); }

MurokErrorCode poly_add_assign_checked(Poly& a, const Poly& b) {
  if (poly_coeff_domain_check(a) != MUROK_OK || poly_coeff_domain_check(b) != MUROK_OK) return MUROK_MP_ERR_DOMAIN;
  poly_add_assign_ct_canonical(a, b);
  return MUROK_OK;
}

MurokErrorCode poly_sub_assign_checked(Poly& a, const Poly& b) {
  if (poly_coeff_domain_check(a) != MUROK_OK || poly_coeff_domain_check(b) != MUROK_OK) return MUROK_MP_ERR_DOMAIN;
  poly_sub_assign_ct_canonical(a, b);
  return MUROK_OK;
}

MurokErrorCode poly_scalar_mul_assign_checked(Poly& a, std::uint64_t scalar) {
  if (!is_canonical(a)) return MUROK_MP_ERR_DOMAIN;
  poly_scalar_mul_assign(a, scalar);
  return MUROK_OK;
}

Expected<Poly> schoolbook_mul_checked(const Poly& a, const Poly& b) {
  if (poly_coeff_domain_check(a) != MUROK_OK || poly_coeff_domain_check(b) != MUROK_OK)
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return schoolbook_mul(a, b);
}

}  // namespace murok::lattice
