/*
 * Exercises the transparent one-hot check and the sum check on lists of selector polynomials. Each
 * case starts from a list that passes and changes one thing, so the expected code points at one
 * rule. Some lists break two rules at once to pin the order of the checks.
 */
#include "murokcore/proofs/native/one_hot_checks.h"

#include <gtest/gtest.h>

#include <vector>

#include "murokcore/proofs/native/one_hot_checks_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::Poly;
using testing::verify_transparent_one_hot_for_tests_only;

// The other coefficients stay 0. The value is stored as given, without reduction mod q.
Poly constant(std::uint64_t value) {
  Poly p;
  p.coeffs[0] = value;
  return p;
}

std::vector<Poly> one_hot(std::size_t set) {
  std::vector<Poly> selectors(kOneHotSelectorCount);
  selectors[set] = constant(1);
  return selectors;
}

TEST(OneHotChecks, TransparentCheck) {
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(one_hot(0)), MUROK_OK);
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(one_hot(63)), MUROK_OK);

  // Every selector here is a permitted zero, so only the final count of ones refuses the list.
  std::vector<Poly> none(kOneHotSelectorCount);
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(none), MUROK_MP_ERR_INVALID_PROOF);
  std::vector<Poly> two = one_hot(3);
  two[40] = constant(1);
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(two), MUROK_MP_ERR_INVALID_PROOF);
  // A selector that is neither 0 nor 1 beside exactly one 1, so that only the value check refuses.
  std::vector<Poly> doubled = one_hot(3);
  doubled[40] = constant(2);
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(doubled), MUROK_MP_ERR_INVALID_PROOF);
  std::vector<Poly> shifted = one_hot(3);
  // The polynomial X has a 1, but not in its constant term, so it is not the constant 1.
  shifted[40].coeffs[1] = 1;
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(shifted), MUROK_MP_ERR_INVALID_PROOF);

  std::vector<Poly> ntt = one_hot(3);
  ntt[10].domain = lattice::kNttDomain;
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(ntt), MUROK_MP_ERR_DOMAIN);
  std::vector<Poly> unreduced = one_hot(3);
  // q is congruent to 0 but not reduced, so it is a domain error and not a zero selector.
  unreduced[10].coeffs[5] = kQ;
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(unreduced), MUROK_MP_ERR_DOMAIN);

  // The count is checked before any selector is read.
  std::vector<Poly> short_list(63);
  // Domain 7 would give the domain error if this selector were read; the argument error shows that
  // it was not.
  short_list[0].domain = 7;
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(short_list), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(verify_transparent_one_hot_for_tests_only(std::vector<Poly>(65)), MUROK_MP_ERR_INVALID_ARG);
}

TEST(OneHotChecks, SumCandidate) {
  std::vector<Poly> selectors(kOneHotSelectorCount);
  for (std::size_t j = 0; j < selectors.size(); ++j) {
    // Selector j holds q - 1 at position j and j at 255 - j. Positions 0 to 63 and 192 to 255
    // never overlap, so the sum has q - 1 at 7 and 7 at 248.
    selectors[j].coeffs[j] = kQ - 1;
    selectors[j].coeffs[255 - j] = j;
  }
  Poly sum;
  for (const Poly& s : selectors) lattice::poly_add_assign(sum, s);
  Poly a = sum, b;
  // Adding q first keeps the unsigned subtraction from wrapping. Coefficient 7 goes from q - 1 to
  // q - 6, and the 5 in b restores it.
  a.coeffs[7] = (a.coeffs[7] + kQ - 5) % kQ;
  b.coeffs[7] = 5;
  EXPECT_EQ(verify_one_hot_sum_candidate(selectors, a, b), MUROK_OK);

  Poly b_off = b;
  // Now q - 6 + 6 is 0 mod q, where the selectors give q - 1.
  b_off.coeffs[7] = 6;
  EXPECT_EQ(verify_one_hot_sum_candidate(selectors, a, b_off), MUROK_MP_ERR_INVALID_PROOF);

  Poly a_ntt = a;
  a_ntt.domain = lattice::kNttDomain;
  EXPECT_EQ(verify_one_hot_sum_candidate(selectors, a_ntt, b), MUROK_MP_ERR_DOMAIN);
  Poly b_unreduced = b;
  b_unreduced.coeffs[0] = kQ;
  EXPECT_EQ(verify_one_hot_sum_candidate(selectors, a, b_unreduced), MUROK_MP_ERR_DOMAIN);
  std::vector<Poly> bad_selector = selectors;
  // The fault sits in the last selector, so the loop must reach the end to find it.
  bad_selector[63].coeffs[0] = kQ + 1;
  EXPECT_EQ(verify_one_hot_sum_candidate(bad_selector, a, b), MUROK_MP_ERR_DOMAIN);

  std::vector<Poly> short_list(selectors.begin(), selectors.end() - 1);
  // The invalid a_ntt shows that the count is tested before the domains.
  EXPECT_EQ(verify_one_hot_sum_candidate(short_list, a_ntt, b), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::proofs::native
