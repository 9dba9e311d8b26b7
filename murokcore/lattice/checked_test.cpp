/*
 * Tests the checked ring operations from both sides: good operands must give the same results as
 * the validating operations, and bad ones must be refused with the in-place operand left as it
 * was. Bad inputs come from overwriting the domain flag or a coefficient of a polynomial, or from
 * passing an NTT-domain value where coefficient form is required. Each test seeds its own
 * generator with a constant, so its operands do not depend on which other tests ran.
 */
#include "murokcore/lattice/checked.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/expected_test_support.h"
#include "murokcore/lattice/test_support.h"

namespace murok::lattice {
namespace {

using testing::monomial;
using testing::random_poly;
using common::testing::error_of;

// Only relabels the copy: no transform runs, so the coefficients stay the same under the new flag.
Poly with_domain(Poly p, std::uint8_t domain) {
  p.domain = domain;
  return p;
}

// Stores c without reducing it, which is how kQ, the smallest refused value, gets into a
// polynomial.
Poly with_coeff(Poly p, std::size_t i, std::uint64_t c) {
  p.coeffs[i] = c;
  return p;
}

TEST(CheckedDomain, ChecksAndStatus) {
  std::mt19937_64 rng(1);
  const Poly coeff = random_poly(rng);
  const Poly ntt_form = random_poly(rng, kNttDomain);
  // The checks require different flags, so no polynomial passes both; a coefficient of q or a flag
  // of 2 fails both. Index 255 is the last coefficient, so a scan that stopped early would miss
  // it.
  struct Case {
    const char* name;
    Poly p;
    MurokErrorCode coeff_check, ntt_check;
  } cases[] = {
      {"zero", Poly{}, MUROK_OK, MUROK_MP_ERR_DOMAIN},
      {"coefficient form", coeff, MUROK_OK, MUROK_MP_ERR_DOMAIN},
      {"NTT form", ntt_form, MUROK_MP_ERR_DOMAIN, MUROK_OK},
      {"coefficient q", with_coeff(Poly{}, 7, kQ), MUROK_MP_ERR_DOMAIN, MUROK_MP_ERR_DOMAIN},
      {"NTT coefficient q", with_coeff(ntt_form, 255, kQ), MUROK_MP_ERR_DOMAIN, MUROK_MP_ERR_DOMAIN},
      {"domain 2", with_domain(coeff, 2), MUROK_MP_ERR_DOMAIN, MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poly_coeff_domain_check(c.p), c.coeff_check) << c.name;
    EXPECT_EQ(poly_coeff_domain_status(c.p), static_cast<std::int32_t>(c.coeff_check)) << c.name;
    EXPECT_EQ(poly_ntt_domain_check(c.p), c.ntt_check) << c.name;
  }
}

TEST(CheckedArithmetic, MatchesTheValidatingOperationsOnGoodOperands) {
  std::mt19937_64 rng(2);
  const Poly a = random_poly(rng), b = random_poly(rng);

  Poly sum = a, want_sum = a;
  ASSERT_EQ(poly_add_assign_checked(sum, b), MUROK_OK);
  poly_add_assign(want_sum, b);
  EXPECT_EQ(sum, want_sum);

  Poly diff = a, want_diff = a;
  ASSERT_EQ(poly_sub_assign_checked(diff, b), MUROK_OK);
  poly_sub_assign(want_diff, b);
  EXPECT_EQ(diff, want_diff);

  // The scalar is reduced first: q + 3 scales like 3, and NTT-domain values keep their domain.
  Poly scaled = with_domain(a, kNttDomain);
  ASSERT_EQ(poly_scalar_mul_assign_checked(scaled, kQ + 3), MUROK_OK);
  EXPECT_EQ(scaled.domain, kNttDomain);
  for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(scaled.coeffs[i], a.coeffs[i] * 3 % kQ);

  const Expected<Poly> product = schoolbook_mul_checked(a, b);
  // Stops the test here on a refusal, since dereferencing an Expected without a value is
  // undefined.
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(*product, schoolbook_mul(a, b));
  // X^255 * X = X^256 = -1.
  EXPECT_EQ(schoolbook_mul_checked(monomial(255), monomial(1)), monomial(0, kQMinus1));
}

TEST(CheckedArithmetic, RefusesBadOperandsAndLeavesThemUntouched) {
  std::mt19937_64 rng(3);
  const Poly good = random_poly(rng);
  const Poly ntt_form = random_poly(rng, kNttDomain);
  const Poly unreduced = with_coeff(good, 0, kQ);
  const Poly domain2 = with_domain(good, 2);
  using InPlace = std::function<MurokErrorCode(Poly&, const Poly&)>;
  const InPlace add = [](Poly& a, const Poly& b) { return poly_add_assign_checked(a, b); };
  const InPlace sub = [](Poly& a, const Poly& b) { return poly_sub_assign_checked(a, b); };
  // Each row has one bad operand, so the refusal can only come from that side's check.
  struct Case {
    const char* name;
    InPlace op;
    Poly a, b;
  } cases[] = {
      {"add, NTT-domain second operand", add, good, ntt_form},  // poly_add_assign would zero a
      {"add, NTT-domain first operand", add, ntt_form, good},
      {"add, unreduced second operand", add, good, unreduced},
      {"sub, unreduced first operand", sub, unreduced, good},
      {"sub, domain 2", sub, good, domain2},
  };
  for (const Case& c : cases) {
    // The operation gets a copy, so c.a remains as the reference for the unchanged check.
    Poly a = c.a;
    EXPECT_EQ(c.op(a, c.b), MUROK_MP_ERR_DOMAIN) << c.name;
    EXPECT_EQ(a, c.a) << c.name;
  }
  // ntt_form is absent because scaling accepts domain 0 or 1.
  for (const Poly& bad : {unreduced, domain2}) {
    Poly a = bad;
    EXPECT_EQ(poly_scalar_mul_assign_checked(a, 5), MUROK_MP_ERR_DOMAIN);
    EXPECT_EQ(a, bad);
  }
  EXPECT_EQ(error_of(schoolbook_mul_checked(good, ntt_form)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(schoolbook_mul_checked(unreduced, good)), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::lattice
