/*
 * Pins the slot functions with small amounts whose bits can be followed by hand, and with the
 * extremes 0, 2^64 - 1 and bit 63. Bad polynomials are made by changing one field of a valid one,
 * so each expected code has a single cause. The last two tests together show the difference
 * between bitwise balance and balance of the whole sums.
 */
#include "murokcore/research/unified_hmc_slots.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/expected_test_support.h"

namespace murok::research {
namespace {

using lattice::kQ;
using lattice::Poly;
using common::testing::error_of;

TEST(AmountBitSlots, PackAndCheck) {
  const Poly zero = pack_amount_bits_to_ntt_slots_v19(0);
  EXPECT_EQ(zero.domain, lattice::kNttDomain);
  for (std::uint64_t v : zero.coeffs) EXPECT_EQ(v, 0u);
  const Poly full = pack_amount_bits_to_ntt_slots_v19(~0ULL);
  for (std::size_t i = 0; i < lattice::kN; ++i) EXPECT_EQ(full.coeffs[i], i < 64 ? 1u : 0u);
  const Poly five = pack_amount_bits_to_ntt_slots_v19(5);
  EXPECT_EQ(five.coeffs[0], 1u);
  EXPECT_EQ(five.coeffs[1], 0u);
  EXPECT_EQ(five.coeffs[2], 1u);

  EXPECT_EQ(verify_amount_bitness_slots_v19(full), MUROK_OK);
  Poly slot3 = full;
  // 2 is the smallest value that is reduced mod q yet not a bit, so the domain check passes and
  // the bit rule refuses it.
  slot3.coeffs[3] = 2;
  EXPECT_EQ(verify_amount_bitness_slots_v19(slot3), MUROK_MP_ERR_INVALID_PROOF);
  Poly high_slot = full;  // slots 64.. are not examined
  high_slot.coeffs[100] = 5;
  EXPECT_EQ(verify_amount_bitness_slots_v19(high_slot), MUROK_OK);
  Poly coefficient_form = full;
  coefficient_form.domain = lattice::kCoeffDomain;
  EXPECT_EQ(verify_amount_bitness_slots_v19(coefficient_form), MUROK_MP_ERR_DOMAIN);
  Poly unreduced = full;
  // Slot 200 lies outside the bit check, but the domain check covers the whole polynomial and runs
  // first, so q there gives the domain code.
  unreduced.coeffs[200] = kQ;
  EXPECT_EQ(verify_amount_bitness_slots_v19(unreduced), MUROK_MP_ERR_DOMAIN);
}

TEST(AmountBitSlots, BitnessDefect) {
  Poly p;
  p.domain = lattice::kNttDomain;
  p.coeffs = {0, 1, 2, kQ - 1, 3};
  const Poly d = *bitness_defect_ntt_slots_v19(p);
  EXPECT_EQ(d.domain, lattice::kNttDomain);
  EXPECT_EQ(d.coeffs[0], 0u);
  EXPECT_EQ(d.coeffs[1], 0u);
  EXPECT_EQ(d.coeffs[2], kQ - 2);  // 2 * (1 - 2) = -2
  EXPECT_EQ(d.coeffs[3], kQ - 2);  // -1 * (1 + 1) = -2
  // 3 * (1 - 3) = -6
  EXPECT_EQ(d.coeffs[4], kQ - 6);
  p.domain = lattice::kCoeffDomain;
  EXPECT_EQ(error_of(bitness_defect_ntt_slots_v19(p)), MUROK_MP_ERR_DOMAIN);
}

TEST(AmountBitSlots, BalanceResidual) {
  // The vectors let the cases use braced lists; they outlive the call that views them as spans,
  // and the result is returned by value.
  const auto residual = [](std::vector<std::uint64_t> in, std::vector<std::uint64_t> out, std::uint64_t fee) {
    return balance_slot_residual_v19(in, out, fee);
  };
  Poly zero;
  zero.domain = lattice::kNttDomain;
  // 5 = 101b splits into 4 = 100b and 1 = 001b with no shared bit, so each slot cancels without a
  // carry.
  EXPECT_EQ(residual({5}, {4}, 1), zero);
  EXPECT_EQ(residual({3}, {}, 3), zero);
  Poly two_minus_one = zero;
  two_minus_one.coeffs[0] = kQ - 1;
  two_minus_one.coeffs[1] = 1;
  EXPECT_EQ(residual({2}, {}, 1), two_minus_one);
  Poly fee_only = zero;  // no inputs, no outputs: q - 1 where the fee has a bit
  fee_only.coeffs[0] = fee_only.coeffs[63] = kQ - 1;
  EXPECT_EQ(residual({}, {}, (1ULL << 63) | 1), fee_only);
  // 1 + 1 = 2 balances as amounts but not bit by bit.
  EXPECT_NE(residual({2}, {1, 1}, 0), zero);
}

TEST(AmountBitSlots, ScalarConservationIn128Bits) {
  // The inputs sum to 2^64 and the output is 2^64 - 1, so only a fee of 1 balances them.
  const std::vector<std::uint64_t> inputs = {1ULL << 63, 1ULL << 63};
  const std::vector<std::uint64_t> outputs = {~0ULL};
  EXPECT_TRUE(scalar_amount_conservation_v19(inputs, outputs, 1));
  EXPECT_FALSE(scalar_amount_conservation_v19(inputs, outputs, 0));
  EXPECT_TRUE(scalar_amount_conservation_v19({}, {}, 0));
  EXPECT_FALSE(scalar_amount_conservation_v19({}, {}, 1));
}

}  // namespace
}  // namespace murok::research
