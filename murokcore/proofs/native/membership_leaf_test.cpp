/*
 * These tests rebuild the ring leaf by a separate route and probe which operands the commitment
 * refuses. The matrix comes out of its expansion in NTT form while the secret is in coefficient
 * form, so the check converts each entry back and multiplies by schoolbook. The refusal cases
 * spoil one property at a time, leaving a single cause for each error.
 */
#include "murokcore/proofs/native/membership_leaf.h"

#include <gtest/gtest.h>

#include <random>

#include "common/expected_test_support.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/lattice/test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::Poly;
using common::testing::error_of;

TEST(MembershipLeaf, LinkingSeedIsTheTextAndOneZeroByte) {
  const std::string_view text = "Murok-Linking-Base-v1-Seed-0001";
  ASSERT_EQ(text.size(), 31u);
  EXPECT_TRUE(std::equal(text.begin(), text.end(), kLinkingBaseSeed.begin()));
  EXPECT_EQ(kLinkingBaseSeed[31], 0);
}

TEST(MembershipLeaf, LeafIsTheMatrixProduct) {
  std::mt19937_64 rng(31);
  PolyVec<2> s;
  for (Poly& p : s.polys) p = lattice::testing::random_poly(rng);
  const lattice::Seed seed = {1, 2, 3};
  const Expected<PolyVec<2>> leaf = derive_native_membership_selected_commitment(s, seed);
  ASSERT_TRUE(leaf.has_value());
  const PolyMat<2, 2> a = membership_matrix_a(seed);
  for (std::size_t row = 0; row < 2; ++row) {
    // Starts as the zero polynomial and gathers one row of the product.
    Poly want;
    for (std::size_t col = 0; col < 2; ++col) {
      Poly entry = a.at(row, col);
      // invntt works in place, hence the copy of the matrix entry above; schoolbook_mul needs
      // coefficient form.
      ASSERT_EQ(lattice::invntt(entry), MUROK_OK);
      lattice::poly_add_assign(want, lattice::schoolbook_mul(entry, s[col]));
    }
    EXPECT_EQ((*leaf)[row], want) << row;
  }
  EXPECT_NE(*leaf, *derive_native_membership_selected_commitment(s, lattice::Seed{1, 2, 4}));
}

TEST(MembershipLeaf, RefusesOperandsOutsideTheirDomain) {
  PolyVec<2> s;
  s[1].domain = lattice::kNttDomain;
  EXPECT_EQ(error_of(derive_native_membership_selected_commitment(s, lattice::Seed{})), MUROK_MP_ERR_DOMAIN);
  // Repairs the first fault, so that the unreduced coefficient q alone causes the next refusal.
  s[1] = Poly{};
  s[0].coeffs[9] = lattice::kQ;
  EXPECT_EQ(error_of(derive_native_membership_selected_commitment(s, lattice::Seed{})), MUROK_MP_ERR_DOMAIN);

  PolyMat<2, 2> coefficient_form = linking_base_h();
  // Only the flag of one entry changes; the zero vector passed with it is valid.
  coefficient_form.at(1, 0).domain = lattice::kCoeffDomain;
  EXPECT_EQ(error_of(module_lwe_linear_zero_error(coefficient_form, PolyVec<2>{})), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::proofs::native
