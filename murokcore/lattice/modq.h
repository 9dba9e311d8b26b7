#pragma once
// Arithmetic modulo q = 167772161 on unsigned 64-bit residues. Every helper here runs in time
// independent of its operand values: no branch and no memory index depends on them. The masks and
// selections they are built from live in the one home of constant-time helpers,
// primitives/constant_time.h (`ct::` here).

#include <cstddef>
#include <cstdint>

#include "primitives/constant_time.h"

namespace murok::lattice {

namespace ct = primitives::ct;

inline constexpr std::size_t kN = 256;                       // ring dimension
inline constexpr std::uint64_t kQ = 167772161;               // 5 * 2^25 + 1, prime, 512 | q - 1
inline constexpr std::uint64_t kQMinus1 = kQ - 1;            // largest reduced value, stands for -1
inline constexpr std::uint64_t kBarrettM = 109951162122ULL;  // floor(2^64 / q)
inline constexpr std::uint64_t kTwo64ModQ = (~0ULL % kQ + 1) % kQ;

static_assert(kQ == 5 * (1ULL << 25) + 1 && (kQ - 1) % 512 == 0);
static_assert(kBarrettM == ~0ULL / kQ, "q does not divide 2^64, so floor((2^64-1)/q) = floor(2^64/q)");

using u128 = unsigned __int128;

// REQUIRES: r < 2q. Returns r mod q.
inline std::uint64_t csub_q(std::uint64_t r) {
  const std::uint64_t d = r - kQ;
  return d + (kQ & ct::mask_from_top_bit(d));
}

// Barrett step: any 64-bit x to x mod q. The quotient estimate t = floor(x*M / 2^64) falls short of
// x/q by less than 2 (x*(2^64/q - M)/2^64 < 1, plus under 1 from the floor), so x - t*q < 2q and one
// conditional subtraction finishes.
inline std::uint64_t barrett_reduce(std::uint64_t x) {
  const std::uint64_t t = static_cast<std::uint64_t>((static_cast<u128>(x) * kBarrettM) >> 64);
  return csub_q(x - t * kQ);
}

// Full 128-bit remainder: hi*2^64 + lo = (hi mod q)*(2^64 mod q) + lo mod q, every term below 2^56.
inline std::uint64_t reduce_u128(u128 x) {
  const std::uint64_t hi = barrett_reduce(static_cast<std::uint64_t>(x >> 64));
  const std::uint64_t lo = barrett_reduce(static_cast<std::uint64_t>(x));
  return barrett_reduce(hi * kTwo64ModQ + lo);
}

// REQUIRES (all three): operands in [0, q). Results in [0, q).
inline std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) { return csub_q(a + b); }
inline std::uint64_t sub_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = a - b;
  return d + (kQ & ct::mask_from_top_bit(d));
}
inline std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) { return barrett_reduce(a * b); }

// Plain (not constant-time) modular power for table generation at compile time.
constexpr std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t result = 1;
  base %= kQ;
  while (exponent != 0) {
    if (exponent & 1) result = result * base % kQ;
    base = base * base % kQ;
    exponent >>= 1;
  }
  return result;
}

}  // namespace murok::lattice
