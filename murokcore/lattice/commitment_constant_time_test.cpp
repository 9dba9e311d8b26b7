// Secret-dependence check of the commitment helpers that run on secret witnesses (run under
// memcheck by the ctest murokcore_constant_time, which selects the ConstantTimeSecrets tests).
// Without valgrind the tests still check the results.

#include <gtest/gtest.h>

#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/lattice/openings.h"

namespace murok::lattice {
namespace {

using namespace testing;

TEST(ConstantTimeSecrets, WitnessNormsBoundsAndScaling) {
  CommittedAmount c = mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleInput, 0, 5, seed_of(1));
  c.opening.error[4].coeffs[9] = kQ;  // a malformed member is zeroed by the scaling, also in secret
  const std::uint64_t want_norm = mlwe_polyvec_norm_inf(c.opening.witness);
  const MlweAmountWitnessV5 want_scaled = mlwe_amount_witness_scaled_v5(c.opening, 77);

  treat_as_secret(c.opening.witness);
  treat_as_secret(c.opening.error);
  std::uint64_t norm = mlwe_polyvec_norm_inf(c.opening.witness);
  OpeningBounds bounds = zero_opening_bounds(norm, norm);
  MlweAmountWitnessV5 scaled = mlwe_amount_witness_scaled_v5(c.opening, 77);
  treat_as_public(norm);
  treat_as_public(bounds);
  treat_as_public(scaled.witness);
  treat_as_public(scaled.error);
  treat_as_public(c.opening.witness);
  treat_as_public(c.opening.error);

  EXPECT_EQ(norm, want_norm);
  EXPECT_EQ(bounds, zero_opening_bounds(want_norm, want_norm));
  EXPECT_EQ(scaled.witness, want_scaled.witness);
  EXPECT_EQ(scaled.error, want_scaled.error);
  EXPECT_EQ(scaled.error[4], Poly{});
}

}  // namespace
}  // namespace murok::lattice
