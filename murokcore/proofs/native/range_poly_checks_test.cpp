/*
 * Checks the polynomial predicates, the arithmetic and the product equation check that the range
 * proofs use. Most cases are small monomials whose result can be worked out by hand, while seeded
 * random polynomials are compared with per-coefficient formulas and the schoolbook product. Each
 * group also feeds operands tagged as NTT or holding the unreduced value q, because the helpers
 * must refuse those instead of computing with them.
 */
#include "murokcore/proofs/native/range_poly_checks.h"

#include <gtest/gtest.h>

#include <random>

#include "common/expected_test_support.h"
#include "murokcore/lattice/test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::Poly;
using lattice::testing::monomial;
using lattice::testing::random_poly;
using common::testing::error_of;

// Changes only the tag and runs no transform, so a differing result can come only from the domain
// check.
Poly in_ntt_domain(Poly p) {
  p.domain = lattice::kNttDomain;
  return p;
}

TEST(RangePolyPredicates, ZeroOneAndCentredBound) {
  const Poly one = monomial(0);
  EXPECT_TRUE(poly_is_zero(Poly{}));
  EXPECT_FALSE(poly_is_zero(in_ntt_domain(Poly{})));
  EXPECT_FALSE(poly_is_zero(one));
  EXPECT_TRUE(poly_is_one_constant(one));
  EXPECT_FALSE(poly_is_one_constant(in_ntt_domain(one)));
  EXPECT_FALSE(poly_is_one_constant(monomial(1)));

  struct Case {
    Poly p;
    std::uint64_t bound;
    bool within;
  } cases[] = {
      {Poly{}, 0, true},
      {monomial(3), 0, false},
      {monomial(9, kQ - 1), 1, true},  // q - 1 is -1
      {monomial(9, kQ - 2), 1, false},
      {monomial(0, 83886080), 83886080, true},  // (q - 1) / 2 counts as positive
      {monomial(0, 83886081), 83886080, true},  // its negative twin
      {monomial(0, 83886080), 83886079, false},
      {monomial(0, kQ), ~0ULL, false},  // unreduced
      {in_ntt_domain(Poly{}), ~0ULL, false},
  };
  // The size of a coefficient c is the smaller of c and q - c: q - 2 counts as 2 and fails bound
  // 1.
  for (const Case& c : cases) EXPECT_EQ(poly_within_centered_bound(c.p, c.bound), c.within) << c.p.coeffs[0];
}

TEST(RangePolyArithmetic, SumDifferenceAndProduct) {
  std::mt19937_64 rng(11);
  const Poly a = random_poly(rng), b = random_poly(rng);
  const Poly sum = poly_add(a, b), diff = poly_sub(a, b);
  for (std::size_t k = 0; k < lattice::kN; ++k) {
    EXPECT_EQ(sum.coeffs[k], (a.coeffs[k] + b.coeffs[k]) % kQ);
    // Adding q first keeps the unsigned subtraction from wrapping: 0 - 1 becomes q - 1.
    EXPECT_EQ(diff.coeffs[k], (a.coeffs[k] + kQ - b.coeffs[k]) % kQ);
  }
  // Sum and difference return a plain Poly, so a refused operand shows up as the zero polynomial;
  // the product has an error to return.
  EXPECT_EQ(poly_add(a, in_ntt_domain(b)), Poly{});
  EXPECT_EQ(poly_sub(monomial(0, kQ), b), Poly{});

  EXPECT_EQ(poly_mul(a, b), lattice::schoolbook_mul(a, b));
  EXPECT_EQ(poly_mul(monomial(200), monomial(100)), monomial(44, kQ - 1));  // X^300 = -X^44
  EXPECT_EQ(error_of(poly_mul(a, in_ntt_domain(b))), MUROK_MP_ERR_DOMAIN);
}

TEST(BinaryProductEquation, HoldsExactlyForItsRoots) {
  const Poly one = monomial(0), zero;
  EXPECT_EQ(verify_binary_product_equation_candidate(zero, one, zero, zero, 0), MUROK_OK);
  EXPECT_EQ(verify_binary_product_equation_candidate(one, one, zero, zero, 0), MUROK_OK);
  // a = 2: a(a - 1) = 2, inside bound 2 only.
  const Poly two = monomial(0, 2);
  EXPECT_EQ(verify_binary_product_equation_candidate(two, one, zero, zero, 0), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(verify_binary_product_equation_candidate(two, one, zero, zero, 2), MUROK_OK);
  // a(a - b) - (c + b d) with a = X, b = 1, c = X^2, d = -X: X^2 - X - X^2 + X = 0.
  EXPECT_EQ(verify_binary_product_equation_candidate(monomial(1), one, monomial(2), monomial(1, kQ - 1), 0), MUROK_OK);

  const Poly bad = in_ntt_domain(zero);
  EXPECT_EQ(verify_binary_product_equation_candidate(zero, one, zero, bad, 0), MUROK_MP_ERR_DOMAIN);
  // q is congruent to 0, a root, yet the operand is refused and not reduced.
  EXPECT_EQ(verify_binary_product_equation_candidate(monomial(0, kQ), one, zero, zero, 0), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::proofs::native
