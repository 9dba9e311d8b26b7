#pragma once
// The per-block difficulty step: an absolutely scheduled exponential rule. Consensus: every peer
// must compute exactly these bits for the same chain, including the rounding quirk of negative
// fractional exponents documented in asert.cpp.

#include <cstdint>

#include "common/error.h"

namespace tarvel::pow {

// 2^(f/65536) in 16.16 fixed point from a four-term Taylor series; f in 0..65535 gives
// 65536..130970 (slightly below the exact value near the top of the range).
std::uint32_t exp2_frac_q16(std::uint32_t f);

struct AsertAnchor {
  std::uint32_t bits = 0;
  std::uint32_t time = 0;
  std::int64_t height = 0;
};

struct AsertSchedule {
  std::uint32_t target_spacing = 0;  // seconds
  std::uint32_t half_life = 0;       // seconds
  std::uint32_t pow_limit_bits = 0;
};

// The bits of a block at `eval_height` with time `eval_time`, scheduled from `anchor`.
// Errors, first wins: "asert halflife=0", "asert evalHeight<=refHeight", "asert invalid ref target",
// "asert produced non-positive target".
common::Result<std::uint32_t> asert(const AsertAnchor& anchor, std::uint32_t eval_time, std::int64_t eval_height,
                                    const AsertSchedule& schedule);

}  // namespace tarvel::pow
