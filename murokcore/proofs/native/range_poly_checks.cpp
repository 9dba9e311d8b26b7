/*
 * Builds predicates and ring arithmetic on validated polynomials, then combines them into the
 * quadratic relation check. That check forms a residual and accepts it when its centred
 * coefficients are small enough.
 */
#include "murokcore/proofs/native/range_poly_checks.h"

#include <algorithm>

#include "murokcore/lattice/ntt.h"

namespace murok::proofs::native {

using lattice::is_valid_coeff_operand;
using lattice::kQ;
using lattice::Poly;

namespace {
constexpr std::uint64_t kHalfQ = (kQ - 1) / 2;  // 83886080: the largest value that counts as positive
}  // namespace

// Equality covers the domain byte too, so zero coefficients flagged as NTT form do not count as
// zero.
bool poly_is_zero(const Poly& p) { return p == Poly{}; }

bool poly_is_one_constant(const Poly& p) {
  Poly one;
  one.coeffs[0] = 1;
  return p == one;
}

bool poly_within_centered_bound(const Poly& p, std::uint64_t bound) {
  // Validity is tested first, so q - c cannot wrap. A coefficient q - 3 counts as 3: it passes
  // bound 3 and fails bound 2.
  return is_valid_coeff_operand(p) && std::ranges::all_of(p.coeffs, [bound](std::uint64_t c) {
           return (c <= kHalfQ ? c : kQ - c) <= bound;
         });
}

Poly poly_add(const Poly& a, const Poly& b) {
  Poly out = a;
  lattice::poly_add_assign(out, b);
  return out;
}

Poly poly_sub(const Poly& a, const Poly& b) {
  Poly out = a;
  lattice::poly_sub_assign(out, b);
  return out;
}

Expected<Poly> poly_mul(const Poly& a, const Poly& b) {
  if (!is_valid_coeff_operand(a) || !is_valid_coeff_operand(b)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  Poly out;
  if (const MurokErrorCode rc = lattice::poly_mul_negacyclic_ntt(out, a, b); rc != MUROK_OK)
    return std::unexpected(rc);
  return out;
}

MurokErrorCode verify_binary_product_equation_candidate(const Poly& a, const Poly& b, const Poly& c, const Poly& d,
                                                        std::uint64_t bound) {
  // Needed before any arithmetic: poly_add and poly_sub turn an invalid operand into a zero
  // result, which could make the residual look small.
  for (const Poly* p : {&a, &b, &c, &d})
    if (!is_valid_coeff_operand(*p)) return MUROK_MP_ERR_DOMAIN;
  const Expected<Poly> quadratic = poly_mul(a, poly_sub(a, b));
  if (!quadratic) return quadratic.error();
  const Expected<Poly> cross = poly_mul(b, d);
  if (!cross) return cross.error();
  // With a = 2, b = 1 and c = d = 0, the quadratic term is 2 * 1 = 2, so the residual 2 passes
  // only for a bound of 2 or more.
  const Poly residual = poly_sub(*quadratic, poly_add(c, *cross));
  return poly_within_centered_bound(residual, bound) ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::proofs::native
