// Secret-dependence check of the arithmetic the log-membership prover runs on its secrets (the
// spend secret, and the anchor blinding and masks drawn from the masking seed), built into the
// memcheck binary of the ctest murokcore_constant_time. The responses themselves come from
// lattice::sigma_response, which the commitment check covers.

#include <gtest/gtest.h>

#include "murokcore/lattice/memcheck_test_support.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/module_lwe.h"
#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership_arith.h"
#include "murokcore/proofs/native/membership_leaf.h"

namespace murok::proofs::native {
namespace {

using lattice::testing::treat_as_public;
using lattice::testing::treat_as_secret;

TEST(ConstantTimeSecrets, MembershipSmallMasksAndProducts) {
  lattice::Seed masking_seed;
  masking_seed.fill(0x3C);
  PolyVec<2> y;
  y[0] = lattice::sample_masking_poly_uniform_with_dst(masking_seed, 1, common::as_bytes("y0"));
  y[1] = lattice::sample_masking_poly_uniform_with_dst(masking_seed, 1, common::as_bytes("y1"));
  const PolyMat<2, 2> a = membership_matrix_a(lattice::Seed{5});
  const PolyVec<2> base = *module_lwe_linear_zero_error(a, y);  // any valid public vector
  const Poly want_r = sample_v3_small_poly(masking_seed, 3, 64);
  const PolyVec<2> want_b_r = *polyvec_scalar_mul_poly(base, want_r);
  const PolyVec<2> want_a_y = *module_lwe_commit_ntt(a, y, PolyVec<2>{});

  treat_as_secret(masking_seed);
  treat_as_secret(y);
  Poly r = sample_v3_small_poly(masking_seed, 3, 64);
  PolyVec<2> b_r = polyvec_scalar_mul_poly_ct_canonical(base, r);
  PolyVec<2> a_y = module_lwe_commit_ntt_ct_canonical(a, y, PolyVec<2>{});
  treat_as_public(r);
  treat_as_public(b_r);
  treat_as_public(a_y);

  EXPECT_EQ(r, want_r);
  EXPECT_EQ(b_r, want_b_r);
  EXPECT_EQ(a_y, want_a_y);
}

}  // namespace
}  // namespace murok::proofs::native
