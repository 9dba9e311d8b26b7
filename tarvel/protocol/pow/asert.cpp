#include "tarvel/protocol/pow/asert.h"

#include <algorithm>
#include <limits>

#include "tarvel/protocol/pow/target.h"

namespace tarvel::pow {

std::uint32_t exp2_frac_q16(std::uint32_t f) {
  constexpr std::uint64_t kLn2Q16 = 45426;  // ln 2 in 16.16, rounded down
  const std::uint64_t x = (std::uint64_t(f) * kLn2Q16) >> 16;
  const std::uint64_t t2 = (x * x) >> 16;
  const std::uint64_t t3 = (t2 * x) >> 16;
  const std::uint64_t t4 = (x * t3) >> 16;
  const std::uint64_t r = 65536 + x + t2 / 2 + t3 / 6 + t4 / 24;
  return std::uint32_t(std::clamp<std::uint64_t>(r, 1, std::numeric_limits<std::uint32_t>::max()));
}

common::Result<std::uint32_t> asert(const AsertAnchor& anchor, std::uint32_t eval_time, std::int64_t eval_height,
                                    const AsertSchedule& schedule) {
  if (schedule.half_life == 0) return common::fail("asert halflife=0");
  if (eval_height <= anchor.height) return common::fail("asert evalHeight<=refHeight");
  const BigInt ref_target = bits_to_target(anchor.bits);
  if (ref_target <= 0) return common::fail("asert invalid ref target");

  const std::int64_t half_life = schedule.half_life;
  // 128-bit intermediates: the spacing times any height gap, minus any time difference, fits
  // exactly, so absurd anchors clamp instead of wrapping.
  const __int128 height_gap = __int128(eval_height) - anchor.height;
  const __int128 raw_num = (__int128(eval_time) - anchor.time) - __int128(schedule.target_spacing) * height_gap;
  const std::int64_t num = std::int64_t(std::clamp<__int128>(raw_num, -4 * half_life, 4 * half_life));

  const std::int64_t e = num * 65536 / half_life;  // rounds toward zero
  std::int64_t shifts = e >> 16;                   // rounds toward minus infinity
  std::int64_t frac = e & 0xFFFF;
  // Peers apply this adjustment on top of the flooring above, so a negative e that is not a
  // multiple of 65536 scales by 2^(2*floor(x) - x) rather than 2^x (x = e / 65536). It is part of
  // the consensus rule and must stay as it is.
  if (e < 0 && frac != 0) {
    shifts -= 1;
    frac = 65536 - frac;
  }
  const std::uint32_t factor = exp2_frac_q16(std::uint32_t(frac));

  BigInt target = shifts >= 0 ? BigInt(ref_target << unsigned(shifts)) : BigInt(ref_target >> unsigned(-shifts));
  target = (target * factor) >> 16;
  const BigInt limit = bits_to_target(schedule.pow_limit_bits);
  if (target > limit) target = limit;
  if (target <= 0) return common::fail("asert produced non-positive target");
  return target_to_bits(target);
}

}  // namespace tarvel::pow
