/*
 * Tests the constraint values, limb composition and range-carry scaffold against hand-computed
 * numbers, exact wide arithmetic and stored answers. The later scaffold tests start from a
 * balanced witness or proof and spoil one thing at a time, so that each refusal can be tied to one
 * check. Error codes are compared exactly, which also fixes the order in which the checks run.
 */
#include "murokcore/research/range_carry_scaffold.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/expected_test_support.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace proofs;

namespace {

using lattice::kQ;
using lattice::Poly;
using namespace testing;
using namespace lattice::testing;
using common::testing::error_of;

TEST(RangeConstraints, BitAndSelectorValues) {
  struct Case {
    std::uint8_t b;
    std::uint64_t value;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}, {255, 255 * 254}};
  // The largest byte gives 255 * 254 = 64770, still below q, so the expected values need no
  // reduction.
  for (const Case& c : cases) EXPECT_EQ(bit_binary_constraint_value(c.b), c.value) << int(c.b);

  std::array<std::uint8_t, 64> bits{};
  for (std::size_t i = 0; i < 64; i += 3) bits[i] = 1;
  EXPECT_TRUE(amount_bits_are_binary(bits));
  EXPECT_EQ(aggregate_bit_constraints_scalar(bits, 123456789), 0u);
  // Position 0 has weight 7^0 = 1, so the aggregate is 2 * 1 = 2 and no longer 0.
  bits[0] = 2;
  EXPECT_FALSE(amount_bits_are_binary(bits));
  // A 2 at position i contributes 2 * x^i; the challenge is reduced mod q first.
  bits[0] = 0;
  bits[5] = 2;
  // kQ + 3 reduces to 3, and 3^5 = 243, so the expected sum is 486.
  EXPECT_EQ(aggregate_bit_constraints_scalar(bits, kQ + 3), 2 * 243u);

  std::array<std::uint32_t, 64> selectors{};
  selectors[1] = 1;
  EXPECT_EQ(aggregate_selector_binary_constraints(selectors, 10), 0u);
  selectors[2] = 3;  // 3 * 2 * 10^2
  EXPECT_EQ(aggregate_selector_binary_constraints(selectors, 10), 600u);
}

TEST(RangeConstraints, LimbRanges) {
  // All 64 bits set fills each limb to its maximum, 2^22 - 1 twice and 2^20 - 1 on top.
  EXPECT_EQ(three_limbs(~0ULL), (ThreeLimbs{4194303, 4194303, 1048575}));
  EXPECT_EQ(kLimbWeight2, 100558439u);
  EXPECT_EQ(aggregate_limb_range_constraints({4194303, 4194303, 1048575}, 99), 0u);
  // Each entry puts a single limb one past its maximum, so all three bounds are exercised
  // separately.
  for (const ThreeLimbs& bad : {ThreeLimbs{1 << 22, 0, 0}, ThreeLimbs{0, 1 << 22, 0}, ThreeLimbs{0, 0, 1 << 20}})
    EXPECT_EQ(error_of(aggregate_limb_range_constraints(bad, 99)), MUROK_MP_ERR_DOMAIN);
}

TEST(ThreeLimbComposition, ComposesAndChecks) {
  // A fixed seed makes a failing coefficient reproducible.
  std::mt19937_64 rng(9);
  const std::array<Poly, 3> limbs = {random_poly(rng), random_poly(rng), random_poly(rng)};
  const Poly composed = *compose_3_limb_poly_mod_q(limbs);
  for (std::size_t k = 0; k < lattice::kN; ++k) {
    // The reference value is computed as an exact integer and reduced once at the end. A
    // coefficient below q shifted by 44 bits can pass 64 bits, hence the 128-bit type.
    const lattice::u128 v = lattice::u128(limbs[0].coeffs[k]) + lattice::u128(limbs[1].coeffs[k]) * (1 << 22) +
                            lattice::u128(limbs[2].coeffs[k]) * (lattice::u128(1) << 44);
    EXPECT_EQ(composed.coeffs[k], static_cast<std::uint64_t>(v % kQ)) << k;
  }
  EXPECT_EQ(verify_3_limb_carry_equivalence(composed, limbs), MUROK_OK);
  Poly off = composed;
  // The reduction keeps the changed coefficient below q, so the mismatch is one of value and not
  // of range.
  off.coeffs[17] = (off.coeffs[17] + 1) % kQ;
  EXPECT_EQ(verify_3_limb_carry_equivalence(off, limbs), MUROK_MP_ERR_INVALID_PROOF);
  // The coefficients still match; only the domain tag differs, and that must give the domain error
  // instead of a failed relation.
  Poly ntt_expected = composed;
  ntt_expected.domain = lattice::kNttDomain;
  EXPECT_EQ(verify_3_limb_carry_equivalence(ntt_expected, limbs), MUROK_MP_ERR_DOMAIN);

  std::array<Poly, 3> ntt_limb = limbs;
  ntt_limb[1].domain = lattice::kNttDomain;
  EXPECT_EQ(error_of(compose_3_limb_poly_mod_q(ntt_limb)), MUROK_MP_ERR_DOMAIN);
  // An unreduced limb is refused rather than counted as the zero polynomial, which would let the
  // composition of the other two limbs pass.
  std::array<Poly, 3> unreduced = limbs;
  unreduced[2].coeffs[0] = kQ;
  EXPECT_EQ(error_of(compose_3_limb_poly_mod_q(unreduced)), MUROK_MP_ERR_DOMAIN);
  std::array<Poly, 3> two = {limbs[0], limbs[1], Poly{}};
  EXPECT_EQ(verify_3_limb_carry_equivalence(*compose_3_limb_poly_mod_q(two), unreduced), MUROK_MP_ERR_DOMAIN);
}

TEST(RangeCarryScaffold, MatchesKnownAnswers) {
  const auto& doc = auxiliary_vectors().at("range_carry");
  const common::Bytes context = text_field(doc, "context");
  for (const auto& c : doc.at("cases").as_array()) {
    const std::vector<std::uint64_t> outputs = u64_list(c.at("outputs"));
    const auto w = build_range_carry_witness_scaffold(u64_field(c, "input"), outputs, u64_field(c, "fee"));
    ASSERT_TRUE(w.has_value()) << u64_field(c, "input");
    const std::vector<std::uint64_t> carries = u64_list(c.at("carries"));
    // The carries are copied into a vector because the stored list is one, and the two must have
    // the same type to compare.
    EXPECT_EQ(std::vector<std::uint64_t>(w->carries.begin(), w->carries.end()), carries);
    EXPECT_EQ(verify_range_carry_witness_scaffold(*w), MUROK_OK);
    const auto proof = build_range_carry_proof_scaffold(*w, context);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->digest, digest_field(c, "digest"));
    EXPECT_EQ(proof->aggregate, 0u);
    EXPECT_EQ(verify_range_carry_proof_scaffold(*w, *proof, context), MUROK_OK);
  }
}

TEST(RangeCarryScaffold, BuildRefusesUnbalancedAmounts) {
  // 10 + 30 + 60 = 100 balances; a fee of 11 makes 101 and is refused.
  const std::vector<std::uint64_t> outputs = {30, 60};
  EXPECT_TRUE(build_range_carry_witness_scaffold(100, outputs, 10).has_value());
  EXPECT_EQ(error_of(build_range_carry_witness_scaffold(100, outputs, 11)), MUROK_MP_ERR_INVALID_PROOF);
  const std::vector<std::uint64_t> overflowing = {~0ULL, 2};
  // The 64-bit sum would wrap to exactly the input, 1, so only the overflow check can refuse this
  // case.
  EXPECT_EQ(error_of(build_range_carry_witness_scaffold(1, overflowing, 0)), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(error_of(build_range_carry_witness_scaffold(5, {}, 4)), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(RangeCarryScaffold, VerifiersReachEachCheck) {
  // Each output has limbs {4194303, 4194303, 0}. Limb 0 sums to 2 + 2 * 4194303 = 8388608 against
  // 0, carry 2; limb 1 gives the same sum from the carry in, carry 2; the top limb is 2, as in
  // 2^45.
  const std::vector<std::uint64_t> outputs = {(1ULL << 44) - 1, (1ULL << 44) - 1};
  const RangeCarryWitnessScaffold good = *build_range_carry_witness_scaffold(1ULL << 45, outputs, 2);
  ASSERT_EQ(good.carries, (std::array<std::uint64_t, 3>{2, 2, 0}));
  const common::Bytes context = {'c'};

  // Two outputs put the carry cap at 3. A carry 0 of 3 therefore passes the cap and fails its
  // equation, since 8388608 is not 3 * 2^22; a carry of 4 is stopped by the cap.
  struct Case {
    const char* name;
    void (*spoil)(RangeCarryWitnessScaffold&);
    MurokErrorCode code;
  } cases[] = {
      {"input limb out of range", [](auto& w) { w.input[0] = 1 << 22; }, MUROK_MP_ERR_DOMAIN},
      {"fee limb 2 out of range", [](auto& w) { w.fee[2] = 1 << 20; }, MUROK_MP_ERR_DOMAIN},
      {"output limb out of range", [](auto& w) { w.outputs[1][1] = 1 << 22; }, MUROK_MP_ERR_DOMAIN},
      // n + 2 with n = 2 outputs: refused before any equation is looked at.
      {"carry 0 above n + 1", [](auto& w) { w.carries[0] = 4; }, MUROK_MP_ERR_DOMAIN},
      {"limb 0 equation", [](auto& w) { w.carries[0] = 3; }, MUROK_MP_ERR_INVALID_PROOF},
      {"carry 1 above n + 1", [](auto& w) { w.carries[1] = 4; }, MUROK_MP_ERR_DOMAIN},
      {"limb 1 equation", [](auto& w) { w.carries[1] = 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"carry 2 above n + 1", [](auto& w) { w.carries[2] = 4; }, MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one spoiled field from hiding the next.
    RangeCarryWitnessScaffold w = good;
    c.spoil(w);
    EXPECT_EQ(verify_range_carry_witness_scaffold(w), c.code) << c.name;
    // The proof builder runs the witness check first and must hand on its code unchanged.
    EXPECT_EQ(error_of(build_range_carry_proof_scaffold(w, context)), c.code) << c.name;
  }

  // Limb 2 balances only with c2 = 1 (4 + 4 * (2^20 - 1) = 2^22): only the rule c2 = 0 refuses it.
  RangeCarryWitnessScaffold carry_out_of_top;
  carry_out_of_top.fee = {0, 0, 4};
  // Four outputs allow carries up to 5, so c2 = 1 gets past the cap and the limb 2 equation holds.
  carry_out_of_top.outputs.assign(4, ThreeLimbs{0, 0, (1 << 20) - 1});
  carry_out_of_top.carries = {0, 0, 1};
  EXPECT_EQ(verify_range_carry_witness_scaffold(carry_out_of_top), MUROK_MP_ERR_INVALID_PROOF);

  const RangeCarryProofScaffold proof = *build_range_carry_proof_scaffold(good, context);
  // Each copy differs from the valid proof in one field, so the comparison has to cover digest,
  // aggregate and carries. The true carry 0 is 2, which makes 1 a real change.
  RangeCarryProofScaffold wrong_digest = proof, wrong_aggregate = proof, wrong_carry = proof;
  wrong_digest.digest[31] ^= 1;
  wrong_aggregate.aggregate = 1;
  wrong_carry.carries[0] = 1;
  for (const auto* p : {&wrong_digest, &wrong_aggregate, &wrong_carry})
    EXPECT_EQ(verify_range_carry_proof_scaffold(good, *p, context), MUROK_MP_ERR_INVALID_PROOF);
  // Witness and proof stay valid here; only the digest rebuilt under the other context differs.
  const common::Bytes other_context = {'d'};
  EXPECT_EQ(verify_range_carry_proof_scaffold(good, proof, other_context), MUROK_MP_ERR_INVALID_PROOF);
}

}  // namespace
}  // namespace murok::research
