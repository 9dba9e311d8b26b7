/*
 * Derives the carries of a transfer's limb equations and checks finished records against them. The
 * builder reports no error, even for amounts that do not balance; refusing those is left to the
 * verifier. The verifier takes no field for granted: limb ranges come first, then each carry's
 * bound and its equation, from the lowest limb up.
 */
#include "murokcore/proofs/native/limb_conservation.h"

#include <array>

namespace murok::proofs::native {
namespace {

bool limbs_in_range(const AmountLimbs22& limbs) {
  return limbs.l0 < kLimb22Radix && limbs.l1 < kLimb22Radix && limbs.l2 < kLimb22TopRadix;
}

// The limbs at position j of the four amounts (0 input, 1 output 0, 2 output 1, 3 fee).
std::array<std::uint64_t, 4> limbs_at(const LimbConservationRecord1In2OutFee& r, int j) {
  auto pick = [j](const AmountLimbs22& l) { return j == 0 ? l.l0 : j == 1 ? l.l1 : l.l2; };
  return {pick(r.input), pick(r.output0), pick(r.output1), pick(r.fee)};
}

}  // namespace

LimbConservationRecord1In2OutFee limb_conservation_record_1in_2out_fee(std::uint64_t input, std::uint64_t output0,
                                                                       std::uint64_t output1, std::uint64_t fee) {
  LimbConservationRecord1In2OutFee r{split_amount_limbs22(input), split_amount_limbs22(output0),
                                     split_amount_limbs22(output1), split_amount_limbs22(fee)};
  std::uint64_t* carries[3] = {&r.c0, &r.c1, &r.c2};
  std::uint64_t carry_in = 0;
  for (int j = 0; j < 3; ++j) {
    const auto [in, out0, out1, f] = limbs_at(r, j);
    const std::uint64_t outgoing = out0 + out1 + f + carry_in;
    // The division drops any remainder, so unbalanced amounts still give a record, one that the
    // verifier refuses. Three limbs of at most 2^22 - 1 plus a carry of 2 make 3 * 2^22 - 1, so a
    // derived carry never exceeds 2.
    carry_in = outgoing >= in ? (outgoing - in) / kLimb22Radix : 0;
    *carries[j] = carry_in;
  }
  return r;
}

MurokErrorCode verify_limb_conservation_1in_2out_fee(const LimbConservationRecord1In2OutFee& record) {
  for (const AmountLimbs22* limbs : {&record.input, &record.output0, &record.output1, &record.fee})
    if (!limbs_in_range(*limbs)) return MUROK_MP_ERR_DOMAIN;
  // Every limb is below 2^22 and every carry at most 2, so no sum below can wrap.
  const std::uint64_t carries[3] = {record.c0, record.c1, record.c2};
  std::uint64_t carry_in = 0;
  for (int j = 0; j < 3; ++j) {
    if (carries[j] > kLimb22MaxCarry) return MUROK_MP_ERR_DOMAIN;
    const auto [in, out0, out1, f] = limbs_at(record, j);
    if (out0 + out1 + f + carry_in != in + carries[j] * kLimb22Radix) return MUROK_MP_ERR_INVALID_PROOF;
    carry_in = carries[j];
  }
  // Weighting equation j by 2^(22j) and adding the three cancels c0 and c1. What is left is
  // outputs + fee = input + c2 * 2^66, so c2 = 0 makes the amounts equal as whole integers.
  return record.c2 == 0 ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::proofs::native
