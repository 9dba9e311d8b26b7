// Secret-dependence check of the commitments and openings that run on secret amounts, blindings,
// witnesses and masks (built into the memcheck binary of the ctest murokcore_constant_time).
// Without valgrind the markers do nothing and the tests still check the results.

#include <gtest/gtest.h>

#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/lattice/memcheck_test_support.h"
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

// Forming a commitment: the amount and the blinding seed are secret, and so is everything derived
// from them (seeds, samples, the product A*w) until the commitment itself.
TEST(ConstantTimeSecrets, CommitmentOfSecretAmountAndBlinding) {
  struct Case {
    const char* name;
    CommittedAmount (*commit)(std::uint64_t amount, const Seed& blinding);
  };
  const Case cases[] = {
      {"public basis",
       [](std::uint64_t amount, const Seed&) { return mlwe_commit_amount_v5(test_crs(), kRoleOutput, 1, amount); }},
      {"blinded", [](std::uint64_t amount, const Seed& blinding) {
         return mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleInput, 2, amount, blinding);
       }},
  };
  for (const Case& c : cases) {
    std::uint64_t amount = 123456789;
    Seed blinding = seed_of(0x5C);
    const CommittedAmount want = c.commit(amount, blinding);

    treat_as_secret(amount);
    treat_as_secret(blinding);
    CommittedAmount got = c.commit(amount, blinding);
    treat_as_public(got);

    EXPECT_EQ(got.commitment, want.commitment) << c.name;
    EXPECT_EQ(got.opening.witness, want.opening.witness) << c.name;
    EXPECT_EQ(got.opening.error, want.opening.error) << c.name;
  }
}

// The opening responses z = y + c*s: the masks and the witness are secret, the challenge public.
TEST(ConstantTimeSecrets, OpeningResponses) {
  const CommittedAmount committed =
      mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleInput, 0, 0, seed_of(7));
  const SigmaChallenge ch = sigma_challenge_poly_v6(kZeroChallengeLabel, committed.commitment.commitment,
                                                    committed.commitment.commitment, test_crs().digest(),
                                                    test_crs().seed(), test_crs().context());
  PolyVec<kAmountColumns> s = committed.opening.witness, y_w = committed.opening.witness;
  PolyVec<kAmountRows> e = committed.opening.error, y_e = committed.opening.error;
  y_w[3].coeffs[0] = kQMinus1;  // masks differ from the witness, with a wrap in the sum
  y_e[2].coeffs[255] = 5;
  auto want_response = [&ch](const auto& mask, const auto& witness) {
    auto z = mask;
    for (std::size_t i = 0; i < z.size(); ++i) poly_add_assign(z[i], schoolbook_mul(witness[i], ch.challenge));
    return z;
  };
  const PolyVec<kAmountColumns> want_w = want_response(y_w, s);
  const PolyVec<kAmountRows> want_e = want_response(y_e, e);

  treat_as_secret(s);
  treat_as_secret(e);
  treat_as_secret(y_w);
  treat_as_secret(y_e);
  PolyVec<kAmountColumns> z_w = sigma_response(ch.challenge, y_w, s);
  PolyVec<kAmountRows> z_e = sigma_response(ch.challenge, y_e, e);
  treat_as_public(z_w);
  treat_as_public(z_e);

  EXPECT_EQ(z_w, want_w);
  EXPECT_EQ(z_e, want_e);
}

}  // namespace
}  // namespace murok::lattice
