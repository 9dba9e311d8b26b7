/*
 * Exercises the limb-wise conservation witnesses by building them from known amounts, comparing
 * carries and bounds with worked values, and then changing one part at a time to see which status
 * code the verifiers return. Two parameterized suites cover which amounts build, for one input and
 * for two sides. The tampering tests start from a witness that builds and mutate a fresh copy per
 * case, so changes never pile up. The expected codes also pin the order of checks, since verifiers
 * report the first failure. The digest tests rebuild the hashed byte sequence by hand.
 */
#include "murokcore/proofs/amount_limbs.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/bytes.h"
#include "primitives/blake3.h"

namespace murok::proofs {
namespace {

// All four limbs of this value are 65535, so sums of it produce the largest carries a given number
// of terms can reach.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct OneInputCase {
  const char* name;
  std::uint64_t input;
  std::vector<std::uint64_t> outputs;
  std::uint64_t fee;
  bool builds;
  // Expected c_1..c_4, so index 0 is the carry out of limb 0. Read only when builds is true;
  // refused cases leave it empty.
  std::array<std::uint64_t, 4> carries;
};

class OneInputBuild : public testing::TestWithParam<OneInputCase> {};

TEST_P(OneInputBuild, BuildsExactlyWhenBalancedAndVerifies) {
  const OneInputCase& c = GetParam();
  auto w = build_limb16_conservation_witness(c.input, c.outputs, c.fee);
  ASSERT_EQ(w.has_value(), c.builds);
  // A refused case has no witness, so everything below would dereference an empty optional.
  if (!c.builds) return;
  EXPECT_EQ(w->carries, c.carries);
  EXPECT_EQ(verify_limb16_conservation_witness(*w), MUROK_OK);

  auto ranged = build_limb16_conservation_with_carry_range(c.input, c.outputs, c.fee);
  ASSERT_TRUE(ranged.has_value());
  // The bound is the number of summed terms, n outputs plus the fee. Real carries stay below it: n
  // + 1 limbs of at most 65535 plus an incoming carry of at most n total at most (n + 1) * 65536 -
  // 1, which carries n.
  EXPECT_EQ(ranged->range.carry_bound, c.outputs.size() + 1);
  EXPECT_EQ(verify_limb16_conservation_with_carry_range(ranged->witness, ranged->range), MUROK_OK);

  auto chained = build_limb16_conservation_with_carry_chain(c.input, c.outputs, c.fee);
  ASSERT_TRUE(chained.has_value());
  // The chain form stores both ends: c_0 is put in front and c_4 must be 0, because a single u64
  // input has no room for a carry out of limb 3. Two outputs of 32768 give {0, 1, 0, 0, 0}.
  EXPECT_EQ(chained->chain.carries, (std::array<std::uint64_t, 5>{0, c.carries[0], c.carries[1], c.carries[2], 0}));
  EXPECT_EQ(verify_limb16_carry_chain_boundary(chained->chain), MUROK_OK);
  EXPECT_EQ(verify_limb16_conservation_with_carry_chain(chained->witness, chained->chain), MUROK_OK);
  // 65535 is the largest norm the verifier takes; NormBoundsTheLargestCarry shows 65536 being
  // refused as out of domain.
  EXPECT_EQ(verify_limb16_conservation_with_carry_chain_norm(chained->witness, chained->chain, 65535), MUROK_OK);
}

// In the first case limb 0 sums to 65536, leaving 0 and carrying 1, which supplies limb 1 of the
// input. In the three-limb case 65535 + 1 carries out of limb 0, and that carry tips limbs 1 and 2
// over in turn, ending as the 1 in limb 3. Empty outputs are accepted here as long as the fee
// equals the input, unlike in the two-sided form.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneInputBuild,
    testing::Values(
        OneInputCase{"limb0_carries_into_limb1", 65536, {32768, 32768}, 0, true, {1, 0, 0, 0}},
        OneInputCase{"unbalanced", 10, {3, 3}, 3, false, {}},
        OneInputCase{"no_outputs_fee_equals_input", 7, {}, 7, true, {0, 0, 0, 0}},
        OneInputCase{"no_outputs_fee_differs", 7, {}, 6, false, {}},
        // The low 64 bits of 2^64 - 1 + 2 equal 1, yet the total overflows and must be refused.
        OneInputCase{"overflowing_outputs", 1, {kMax, 2}, 0, false, {}},
        OneInputCase{"carries_through_three_limbs", std::uint64_t{1} << 48, {0xFFFF'FFFF'FFFF, 1}, 0, true, {1, 1, 1, 0}},
        OneInputCase{"plain", 1000, {400, 500}, 100, true, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneInputVerify, ReportsBoundBeforeRelationAndRelationAsInvalidProof) {
  auto w = *build_limb16_conservation_witness(65536, std::vector<std::uint64_t>{32768, 32768}, 0);
  Limb16ConservationWitness tampered = w;
  tampered.carries[0] = 4;  // above n + 1 = 3
  EXPECT_EQ(verify_limb16_conservation_witness(tampered), MUROK_MP_ERR_DOMAIN);
  tampered = w;
  tampered.carries[0] = 2;  // in range, wrong
  EXPECT_EQ(verify_limb16_conservation_witness(tampered), MUROK_MP_ERR_INVALID_PROOF);
  tampered = w;
  // Limb 0 now sums to 32768 + 32768 + 1 = 65537, whose low 16 bits are 1 while the input's limb 0
  // is 0.
  tampered.fee = 1;
  EXPECT_EQ(verify_limb16_conservation_witness(tampered), MUROK_MP_ERR_INVALID_PROOF);
  tampered = w;
  tampered.output_limbs[0] += 1;
  EXPECT_EQ(verify_limb16_conservation_witness(tampered), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(CarryRange, RejectsMalformedBitGroupsAndBounds) {
  auto built = *build_limb16_conservation_with_carry_range(65536, std::vector<std::uint64_t>{32768, 32768}, 0);
  struct Case {
    const char* name;
    void (*mutate)(Limb16CarryRangeWitness&);
    MurokErrorCode range_code;  // verify_limb16_carry_range
    MurokErrorCode full_code;   // verify_limb16_conservation_with_carry_range
  };
  // The built carries are {1, 0, 0, 0} with bound 3. The range check alone does not know the
  // output count, so a bound of 4 passes there and only the full check, which expects n + 1 = 3,
  // refuses it. With bound 0 the range check sees carry 1 exceed it, an invalid proof, while the
  // full check reports the wrong bound first, a domain error.
  const Case cases[] = {
      {"bit byte of 2", [](Limb16CarryRangeWitness& r) { r.carry_bits[0][3] = 2; }, MUROK_MP_ERR_INVALID_PROOF,
       MUROK_MP_ERR_INVALID_PROOF},
      {"bits differ from carry", [](Limb16CarryRangeWitness& r) { r.carry_bits[0][0] = 0; },
       MUROK_MP_ERR_INVALID_PROOF, MUROK_MP_ERR_INVALID_PROOF},
      {"bound 65536", [](Limb16CarryRangeWitness& r) { r.carry_bound = 65536; }, MUROK_MP_ERR_DOMAIN,
       MUROK_MP_ERR_DOMAIN},
      {"bound other than n + 1", [](Limb16CarryRangeWitness& r) { r.carry_bound = 4; }, MUROK_OK,
       MUROK_MP_ERR_DOMAIN},
      {"bound below the carry", [](Limb16CarryRangeWitness& r) { r.carry_bound = 0; }, MUROK_MP_ERR_INVALID_PROOF,
       MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    Limb16CarryRangeWitness range = built.range;
    c.mutate(range);
    EXPECT_EQ(verify_limb16_carry_range(built.witness.carries, range), c.range_code) << c.name;
    EXPECT_EQ(verify_limb16_conservation_with_carry_range(built.witness, range), c.full_code) << c.name;
  }
}

TEST(CarryChain, RejectsBrokenChains) {
  auto built = *build_limb16_conservation_with_carry_chain(65536, std::vector<std::uint64_t>{32768, 32768}, 0);
  struct Case {
    const char* name;
    void (*mutate)(Limb16CarryChainWitness&);
    MurokErrorCode code;
  };
  // The built chain is {0, 1, 0, 0, 0} with bound 3. Cases that change a carry also rewrite its
  // bit group, so the bits still agree and the failure comes from the carry itself. The
  // replacement value 2 stays within the bound, leaving the mismatch with the witness to be
  // caught.
  const Case cases[] = {
      {"nonzero c0", [](Limb16CarryChainWitness& ch) { ch.carries[0] = 1; ch.carry_bits[0][0] = 1; },
       MUROK_MP_ERR_INVALID_PROOF},
      {"nonzero c4", [](Limb16CarryChainWitness& ch) { ch.carries[4] = 1; ch.carry_bits[4][0] = 1; },
       MUROK_MP_ERR_INVALID_PROOF},
      {"bits disagree", [](Limb16CarryChainWitness& ch) { ch.carry_bits[1][0] = 0; }, MUROK_MP_ERR_INVALID_PROOF},
      {"carry differs from witness",
       [](Limb16CarryChainWitness& ch) { ch.carries[1] = 2; ch.carry_bits[1] = carry_bits_of(2); },
       MUROK_MP_ERR_INVALID_PROOF},
      {"bound other than n + 1", [](Limb16CarryChainWitness& ch) { ch.carry_bound = 2; }, MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    Limb16CarryChainWitness chain = built.chain;
    c.mutate(chain);
    EXPECT_EQ(verify_limb16_conservation_with_carry_chain(built.witness, chain), c.code) << c.name;
  }
}

// The norm is an inclusive limit on the carries. The largest carry here is 1, so norm 1 passes and
// norm 0 is an invalid proof, whereas 65536 is refused as a parameter outside the domain.
TEST(CarryChain, NormBoundsTheLargestCarry) {
  auto built = *build_limb16_conservation_with_carry_chain(65536, std::vector<std::uint64_t>{32768, 32768}, 0);
  EXPECT_EQ(verify_limb16_conservation_with_carry_chain_norm(built.witness, built.chain, 1), MUROK_OK);
  EXPECT_EQ(verify_limb16_conservation_with_carry_chain_norm(built.witness, built.chain, 0),
            MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(verify_limb16_conservation_with_carry_chain_norm(built.witness, built.chain, 65536), MUROK_MP_ERR_DOMAIN);
}

TEST(CarryChain, FromConservationRefusesAFinalCarry) {
  Limb16ConservationWitness w;
  w.input_amount = 0;
  // Index 3 holds c_4, the carry out of the top limb. The chain must end in 0, so no chain can be
  // built from this.
  w.carries = {0, 0, 0, 1};
  EXPECT_FALSE(build_carry_chain_witness_from_conservation(w).has_value());
}

TEST(Addition, ChecksLimbsAndUnitCarries) {
  // Derives the sum modulo 2^64 and the carries limb by limb. Each carry is at most 1, since 65535
  // + 65535 + 1 = 131071 shifts down to 1.
  auto make = [](std::uint64_t a, std::uint64_t b) {
    Limb16AdditionWitness x;
    x.addend_a = a;
    x.addend_b = b;
    x.sum = a + b;
    std::uint64_t carry = 0;
    for (unsigned j = 0; j < 4; ++j) {
      carry = (limb(a, j) + limb(b, j) + carry) >> 16;
      x.carries[j] = carry;
    }
    return x;
  };
  // Bit groups are rebuilt from the witness's own carries, so they always agree with them and a
  // rejection must come from another check.
  auto range_of = [](const Limb16AdditionWitness& x) {
    Limb16CarryRangeWitness r;
    r.carry_bound = 1;
    for (unsigned j = 0; j < 4; ++j) r.carry_bits[j] = carry_bits_of(x.carries[j]);
    return r;
  };
  Limb16AdditionWitness good = make(0xFFFF'FFFF'FFFF, 1);
  EXPECT_EQ(good.carries, (std::array<std::uint64_t, 4>{1, 1, 1, 0}));
  EXPECT_EQ(verify_limb16_addition_with_carry_range(good, range_of(good)), MUROK_OK);

  Limb16AdditionWitness wrong_sum = good;
  // Limb 0 of the sum becomes 1, but 65535 + 1 leaves 0 there; the carries and their bits are
  // untouched.
  wrong_sum.sum += 1;
  EXPECT_EQ(verify_limb16_addition_with_carry_range(wrong_sum, range_of(wrong_sum)), MUROK_MP_ERR_INVALID_PROOF);

  // Every limb relation still holds here, with all sum limbs 0 and all carries 1. Only the
  // requirement that c_4 be 0 exposes the wrap.
  Limb16AdditionWitness overflow = make(kMax, 1);  // the sum wraps: carry out of limb 3
  EXPECT_EQ(verify_limb16_addition_with_carry_range(overflow, range_of(overflow)), MUROK_MP_ERR_INVALID_PROOF);

  Limb16CarryRangeWitness bound2 = range_of(good);
  // The bound must be exactly 1 for an addition, even though all carries would also satisfy 2.
  bound2.carry_bound = 2;
  EXPECT_EQ(verify_limb16_addition_with_carry_range(good, bound2), MUROK_MP_ERR_DOMAIN);
}

// ---- two-sided ----

struct TwoSidedCase {
  const char* name;
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
  std::uint64_t fee;
  bool builds;
};

class TwoSidedBuild : public testing::TestWithParam<TwoSidedCase> {};

TEST_P(TwoSidedBuild, BuildsExactlyWhenBalanced) {
  const TwoSidedCase& c = GetParam();
  auto w = build_limb16_two_sided_conservation_witness(c.inputs, c.outputs, c.fee);
  ASSERT_EQ(w.has_value(), c.builds);
  if (!c.builds) return;
  // The fee counts as one more term on the output side. A side with m terms carries at most m - 1,
  // so t is the larger term count less one: inputs {100, 50} and output {120} give max(2, 2) - 1 =
  // 1.
  EXPECT_EQ(w->carry_bound, std::max(c.inputs.size(), c.outputs.size() + 1) - 1);
  EXPECT_EQ(verify_limb16_two_sided_conservation_witness(*w), MUROK_OK);
}

// The no_outputs and too_many_inputs cases balance (1 = 1 and 2049 = 2048 + 1), so they are
// refused for their counts alone. The largest_side case puts 2048 terms of the maximum amount on
// each side, the fee being one of them, which reaches the size limit with t = 2047.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwoSidedBuild,
    testing::Values(TwoSidedCase{"beyond_64_bits", {kMax, kMax}, {kMax, kMax - 1}, 1, true},
                    TwoSidedCase{"simple", {100, 50}, {120}, 30, true},
                    TwoSidedCase{"unbalanced", {100, 50}, {120}, 31, false},
                    TwoSidedCase{"no_inputs", {}, {1}, 0, false},
                    TwoSidedCase{"no_outputs", {1}, {}, 1, false},
                    TwoSidedCase{"too_many_inputs", std::vector<std::uint64_t>(2049, 1), {2048}, 1, false},
                    TwoSidedCase{"largest_side", std::vector<std::uint64_t>(2048, kMax),
                                 std::vector<std::uint64_t>(2047, kMax), kMax, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TwoSided, FinalCarriesAreEqualAndNonZeroBeyond64Bits) {
  auto w = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{kMax, kMax},
                                                        std::vector<std::uint64_t>{kMax, kMax - 1}, 1);
  // Both sides total 2^65 - 2, which is 1 * 2^64 plus a remainder that fits four limbs. The
  // two-sided form allows this overflow as long as a_4 equals b_4.
  EXPECT_EQ(w.input_carries[4], 1u);
  EXPECT_EQ(w.output_carries[4], 1u);
}

TEST(TwoSided, VerifierChecksInOrder) {
  const auto good = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{70000, 5},
                                                                 std::vector<std::uint64_t>{69000}, 1005);
  ASSERT_EQ(verify_limb16_two_sided_conservation_witness(good), MUROK_OK);
  struct Case {
    const char* name;
    void (*mutate)(Limb16TwoSidedConservationWitness&);
    MurokErrorCode code;
  };
  // Both sides total 70005 and every carry is 0, with t = 1. The 2049-input case also sets t to
  // 2048, the value that count calls for, so that the count is what fails. Adding 65536 to the fee
  // leaves limb 0 alone and breaks limb 1, where the outputs then sum to 2 against 1.
  const Case cases[] = {
      {"no inputs", [](auto& w) { w.input_limbs.clear(); }, MUROK_MP_ERR_DOMAIN},
      {"no outputs", [](auto& w) { w.output_limbs.clear(); }, MUROK_MP_ERR_DOMAIN},
      {"t of 65536", [](auto& w) { w.carry_bound = 65536; }, MUROK_MP_ERR_DOMAIN},
      {"nonzero a0", [](auto& w) { w.input_carries[0] = 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"2049 inputs", [](auto& w) { w.input_limbs.assign(2049, 0); w.carry_bound = 2048; },
       MUROK_MP_ERR_LIMIT_EXCEEDED},
      {"t not max(n_in, n_out + 1) - 1", [](auto& w) { w.carry_bound = 2; }, MUROK_MP_ERR_DOMAIN},
      {"flipped input carry bit", [](auto& w) { w.input_carry_bits[1][0] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"flipped output carry bit", [](auto& w) { w.output_carry_bits[2][1] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"bit byte of 2", [](auto& w) { w.output_carry_bits[0][5] = 2; }, MUROK_MP_ERR_INVALID_PROOF},
      {"amount changed", [](auto& w) { w.output_limbs[0] += 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"fee changed", [](auto& w) { w.fee += 65536; }, MUROK_MP_ERR_INVALID_PROOF},
  };
  for (const Case& c : cases) {
    auto w = good;
    c.mutate(w);
    EXPECT_EQ(verify_limb16_two_sided_conservation_witness(w), c.code) << c.name;
  }
}

TEST(TwoSided, DigestBindsAmountsAndCarriesButNotBits) {
  const auto w = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{70000, 5},
                                                              std::vector<std::uint64_t>{69000}, 1005);
  const Digest base = limb16_two_sided_conservation_digest(w);
  auto bits_changed = w;
  bits_changed.input_carry_bits[0][0] = 1;
  EXPECT_EQ(limb16_two_sided_conservation_digest(bits_changed), base);
  auto carry_changed = w;
  // The digest hashes the witness as given without verifying it, so even a carry that breaks the
  // relation yields a digest, just a different one.
  carry_changed.output_carries[4] = 9;
  EXPECT_NE(limb16_two_sided_conservation_digest(carry_changed), base);
  // Moving an amount from one side to the other keeps the values but not the framing.
  auto moved = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{70000},
                                                            std::vector<std::uint64_t>{69000}, 1000);
  EXPECT_NE(limb16_two_sided_conservation_digest(moved), base);
}

TEST(TwoSided, DigestFollowsItsFraming) {
  const auto w = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{9},
                                                              std::vector<std::uint64_t>{7}, 2);
  DigestBuilder expected("Murok-Limb16-TwoSided-Conservation-v1");
  // Each list is preceded by its count. Without the counts, the amounts 9 and 7 would hash alike
  // however they were split between the sides.
  expected.u64(1).u64(9).u64(1).u64(7).u64(2).u64(1);  // counts, amounts, fee, t = max(1, 2) - 1
  for (int i = 0; i < 10; ++i) expected.u64(0);        // both carry chains are zero
  EXPECT_EQ(limb16_two_sided_conservation_digest(w), expected.finalize());
}

TEST(PrimaryRelation, DigestFollowsItsFraming) {
  const auto w = *build_limb16_two_sided_conservation_witness(std::vector<std::uint64_t>{9},
                                                              std::vector<std::uint64_t>{7}, 2);
  common::ByteWriter expected;
  // The relation digest hashes the finished two-sided digest rather than the amounts again, then
  // appends the cap and the fixed parameters as little-endian u64 values. Changing any of them or
  // their order changes every relation digest.
  expected.text("Murok-Limb16-Primary-Relation-v17").bytes(limb16_two_sided_conservation_digest(w));
  expected.u64le(5).u64le(16).u64le(4).u64le(16).u64le(2049);  // cap, limb width, limb count, group width, max cap
  EXPECT_EQ(limb16_primary_relation_digest_v17(w, 5), primitives::blake3(expected.view()));
}

TEST(PrimaryRelation, CapAndDigestAreChecked) {
  const std::vector<std::uint64_t> inputs{70000, 5, 1};
  const std::vector<std::uint64_t> outputs{69000};
  EXPECT_FALSE(build_limb16_primary_relation_v17(inputs, outputs, 1006, 2050).has_value());
  // Three inputs against one output plus the fee give t = max(3, 2) - 1 = 2. A cap of 1 is too
  // small, while the cap of 2 below is accepted because it may equal t.
  EXPECT_FALSE(build_limb16_primary_relation_v17(inputs, outputs, 1006, 1).has_value());  // t = 2
  auto p = *build_limb16_primary_relation_v17(inputs, outputs, 1006, 2);
  EXPECT_EQ(verify_limb16_primary_relation_v17(p), MUROK_OK);

  struct Case {
    const char* name;
    void (*mutate)(Limb16PrimaryRelationV17&);
    MurokErrorCode code;
  };
  // A cap above 2049 is a domain error, but one below t is an invalid proof. Cap 3 is permitted
  // for t = 2, so that case fails only because the stored digest was computed over cap 2.
  const Case cases[] = {
      {"cap 2050", [](auto& r) { r.carry_cap = 2050; }, MUROK_MP_ERR_DOMAIN},
      {"cap below t", [](auto& r) { r.carry_cap = 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"flipped digest byte", [](auto& r) { r.relation_digest[17] ^= 0x40; }, MUROK_MP_ERR_INVALID_PROOF},
      {"cap changed after digest", [](auto& r) { r.carry_cap = 3; }, MUROK_MP_ERR_INVALID_PROOF},
      {"broken witness", [](auto& r) { r.witness.fee += 1; }, MUROK_MP_ERR_INVALID_PROOF},
  };
  for (const Case& c : cases) {
    auto r = p;
    c.mutate(r);
    EXPECT_EQ(verify_limb16_primary_relation_v17(r), c.code) << c.name;
  }
}

}  // namespace
}  // namespace murok::proofs
