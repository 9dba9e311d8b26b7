/*
 * Pins the limb split at its boundaries, the carries derived from amounts, and the verifier's
 * choice between a range error and a failed equation. Records come from the builder and are then
 * altered field by field, because the builder itself cannot produce a limb outside its width.
 */
#include "murokcore/proofs/native/limb_conservation.h"

#include <gtest/gtest.h>

namespace murok::proofs::native {
namespace {

TEST(LimbConservation, SplitsAmountsIntoTwo22BitLimbsAndA20BitTop) {
  EXPECT_EQ(split_amount_limbs22(0), (AmountLimbs22{0, 0, 0}));
  EXPECT_EQ(split_amount_limbs22((std::uint64_t{1} << 22) - 1), (AmountLimbs22{0x3FFFFF, 0, 0}));
  EXPECT_EQ(split_amount_limbs22(std::uint64_t{1} << 22), (AmountLimbs22{0, 1, 0}));
  EXPECT_EQ(split_amount_limbs22(std::uint64_t{1} << 44), (AmountLimbs22{0, 0, 1}));
  // The largest amount fills all 22 + 22 + 20 = 64 bits, so no input can overflow the top limb.
  EXPECT_EQ(split_amount_limbs22(~std::uint64_t{0}), (AmountLimbs22{0x3FFFFF, 0x3FFFFF, 0xFFFFF}));
}

TEST(LimbConservation, CarryEdgeCases) {
  // 2^22 = (2^22 - 1) + 1 + 0: limb 0 sums to 2^22 = 0 + 1 * 2^22 (c0 = 1), limb 1 to 0 + 1 = 1 + 0.
  LimbConservationRecord1In2OutFee r =
      limb_conservation_record_1in_2out_fee(std::uint64_t{1} << 22, (std::uint64_t{1} << 22) - 1, 1, 0);
  EXPECT_EQ(r.c0, 1u);
  EXPECT_EQ(r.c1, 0u);
  EXPECT_EQ(r.c2, 0u);
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(r), MUROK_OK);
  // Without the carry, limb 0 compares 2^22 with 0: in range, but unequal.
  r.c0 = 0;
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(r), MUROK_MP_ERR_INVALID_PROOF);
  // 3 is above the carry bound, which is tested before the equation, so the code changes to the
  // domain error.
  r.c0 = 3;
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(r), MUROK_MP_ERR_DOMAIN);
}

TEST(LimbConservation, BalancedAmountsPassAndEveryFaultIsRefused) {
  struct Amounts {
    std::uint64_t input, output0, output1, fee;
  };
  // The row with two carries: limb 0 sums to 3 + (2^22 - 1) + 1 = 3 + 2^22, so c0 = 1; limb 1 to
  // 2^21 + (2^21 - 1) + 1 = 2^22, so c1 = 1; limb 2 to 0 + 1, the input's top limb.
  const Amounts balanced[] = {
      {0, 0, 0, 0},
      {100, 60, 30, 10},
      {~std::uint64_t{0}, ~std::uint64_t{0} - 7, 5, 2},
      {(std::uint64_t{1} << 44) + 3, (std::uint64_t{1} << 43) + 3, (std::uint64_t{1} << 43) - 1, 1},  // two carries
      {std::uint64_t{3} << 22, (std::uint64_t{1} << 22) + 0x3FFFFF, 0x3FFFFF, 2},                      // c0 = 2
  };
  for (const Amounts& a : balanced) {
    const LimbConservationRecord1In2OutFee r = limb_conservation_record_1in_2out_fee(a.input, a.output0, a.output1, a.fee);
    EXPECT_EQ(verify_limb_conservation_1in_2out_fee(r), MUROK_OK) << a.input;
  }
  // One unit short: limb 0 of the outputs and fee is 99, below 100, so the derived carry is 0 and
  // 99 = 100 fails.
  EXPECT_EQ(verify_limb_conservation_1in_2out_fee(limb_conservation_record_1in_2out_fee(100, 60, 30, 9)),
            MUROK_MP_ERR_INVALID_PROOF);

  using Alteration = void (*)(LimbConservationRecord1In2OutFee&);
  const struct {
    const char* name;
    Alteration alter;
    MurokErrorCode want;
  } rows[] = {
      {"input l0 at 2^22", [](auto& r) { r.input.l0 = kLimb22Radix; }, MUROK_MP_ERR_DOMAIN},
      {"output 0 l1 at 2^22", [](auto& r) { r.output0.l1 = kLimb22Radix; }, MUROK_MP_ERR_DOMAIN},
      {"output 1 l2 at 2^20", [](auto& r) { r.output1.l2 = kLimb22TopRadix; }, MUROK_MP_ERR_DOMAIN},
      // The fee limb 2 is out of range even though the equations would hold with it.
      {"fee l2 at 2^20", [](auto& r) { r.fee.l2 = kLimb22TopRadix; r.input.l2 += kLimb22TopRadix; },
       MUROK_MP_ERR_DOMAIN},
      {"c1 of 3", [](auto& r) { r.c1 = 3; }, MUROK_MP_ERR_DOMAIN},
      {"c2 of 3", [](auto& r) { r.c2 = 3; }, MUROK_MP_ERR_DOMAIN},
      {"limb 1 off by one", [](auto& r) { r.output0.l1 += 1; }, MUROK_MP_ERR_INVALID_PROOF},
      {"limb 2 off by one", [](auto& r) { r.fee.l2 += 1; }, MUROK_MP_ERR_INVALID_PROOF},
      // Limb 2 sums below 2^22, so no top carry can balance it.
      {"c2 of 1", [](auto& r) { r.c2 = 1; }, MUROK_MP_ERR_INVALID_PROOF},
  };
  for (const auto& row : rows) {
    // These amounts balance with no carries: 7 = 3 + 2 + 2 in limb 0, zeros in limb 1 and 5 = 2 +
    // 3 in limb 2. Adding 1 to a limb therefore stays in range and breaks just the equation.
    LimbConservationRecord1In2OutFee r = limb_conservation_record_1in_2out_fee(
        (std::uint64_t{5} << 44) + 7, (std::uint64_t{2} << 44) + 3, (std::uint64_t{3} << 44) + 2, 2);
    // Passing before the alteration shows that the alteration alone causes the refusal.
    ASSERT_EQ(verify_limb_conservation_1in_2out_fee(r), MUROK_OK);
    row.alter(r);
    EXPECT_EQ(verify_limb_conservation_1in_2out_fee(r), row.want) << row.name;
  }
}

}  // namespace
}  // namespace murok::proofs::native
