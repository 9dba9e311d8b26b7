/*
 * Recomputes A*s + e and compares it with b. One function assumes reduced coefficient-form
 * operands; the other checks that first and turns the outcome into an error code.
 */
#include "murokcore/lattice/lwe_relation.h"

#include "murokcore/lattice/ntt.h"

namespace murok::lattice {

bool lwe_relation_holds_ct_canonical(const PolyVec<2>& b, const PolyMat<2, 2>& a, const PolyVec<2>& s,
                                     const PolyVec<2>& e) {
  PolyVec<2> computed = e;
  for (std::size_t row = 0; row < 2; ++row) {
    for (std::size_t column = 0; column < 2; ++column) {
      Poly product;
      poly_mul_negacyclic_ntt_ct_canonical(product, a.at(row, column), s[column]);
      poly_add_assign_ct_canonical(computed[row], product);
      // Each product depends on the secret s, so it is wiped before the next one is formed.
      product.zeroize();
    }
  }
  const bool equal = polyvec_ct_eq(computed, b);
  computed.zeroize();
  return equal;
}

MurokErrorCode verify_lwe_relation(const PolyVec<2>& b, const PolyMat<2, 2>& a, const PolyVec<2>& s,
                                   const PolyVec<2>& e) {
  // Checked before any arithmetic, because the relation check gives no defined answer for operands
  // outside the domain.
  const bool operands_valid = validate_polyvec_coeff_domain(b) && validate_polyvec_coeff_domain(a[0]) &&
                              validate_polyvec_coeff_domain(a[1]) && validate_polyvec_coeff_domain(s) &&
                              validate_polyvec_coeff_domain(e);
  if (!operands_valid) return MUROK_MP_ERR_DOMAIN;
  return lwe_relation_holds_ct_canonical(b, a, s, e) ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::lattice
