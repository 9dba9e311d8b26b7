#pragma once
// The exact conservation check of a one-input, two-output transfer with a fee on 22-bit limbs: the
// input amount equals the two output amounts plus the fee when each is split into three limbs and
// the carries are spelt out. The transfer pipeline runs it on every such request before proving.
//
// An amount a splits as l0 = a mod 2^22, l1 = (a >> 22) mod 2^22, l2 = a >> 44 (limbs 0 and 1 hold
// 22 bits, limb 2 holds 20). Carries run from the output side: c0 is what the low limbs of the
// outputs and the fee carry into limb 1, c1 into limb 2, and c2 must be 0.
//
// Pure functions over plain values, safe on any thread.

#include <cstdint>

#include "murokcore/error/status.h"

namespace murok::proofs::native {

inline constexpr std::uint64_t kLimb22Radix = std::uint64_t{1} << 22;  // limbs 0 and 1 lie below this
inline constexpr std::uint64_t kLimb22TopRadix = std::uint64_t{1} << 20;  // limb 2 lies below this
inline constexpr std::uint64_t kLimb22MaxCarry = 2;

struct AmountLimbs22 {
  std::uint64_t l0 = 0;
  std::uint64_t l1 = 0;
  std::uint64_t l2 = 0;
  friend bool operator==(const AmountLimbs22&, const AmountLimbs22&) = default;
};

// The 15 values of the check, in this order.
struct LimbConservationRecord1In2OutFee {
  AmountLimbs22 input;
  AmountLimbs22 output0;
  AmountLimbs22 output1;
  AmountLimbs22 fee;
  std::uint64_t c0 = 0;
  std::uint64_t c1 = 0;
  std::uint64_t c2 = 0;
};

constexpr AmountLimbs22 split_amount_limbs22(std::uint64_t amount) {
  return {amount % kLimb22Radix, (amount >> 22) % kLimb22Radix, amount >> 44};
}

// The record of four amounts with the carries derived from them: c_j is what limb j of the outputs
// and the fee (with the carry below) exceeds the input's limb j by, in units of 2^22 (0 when it
// falls short). For amounts that balance the check then returns 0.
LimbConservationRecord1In2OutFee limb_conservation_record_1in_2out_fee(std::uint64_t input, std::uint64_t output0,
                                                                       std::uint64_t output1, std::uint64_t fee);

// In order: every limb of the input, output 0, output 1 and the fee within its width (-4); then
// for j = 0, 1, 2: c_j at most 2 (-4), and output limbs j + fee limb j + c_{j-1} = input limb j +
// c_j * 2^22 (-2); c2 must be 0 (-2). 0 when all hold.
[[nodiscard]] MurokErrorCode verify_limb_conservation_1in_2out_fee(const LimbConservationRecord1In2OutFee& record);

}  // namespace murok::proofs::native
