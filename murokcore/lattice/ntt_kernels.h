#pragma once
// Internal: the fast transform on signed 32-bit lanes with Montgomery multiplication (R = 2^32).
// Coefficients stay unreduced between stages; the bounds below keep every intermediate inside
// int32 and every Montgomery input below 2^31 * q (q < 2^27.33, so 12q < 2^31).
//
//   forward:  input |x| < q, natural order  -> output |x| < 9q, bit-reversed slot order
//   inverse:  input |x| < q, bit-reversed   -> output |x| < q, natural order, times scale * 2^-32
//
// Results are interchangeable with the reference transform of ntt.h once brought to [0, q).
// pointwise: x[k] <- x[k] * (y[k] * f * 2^-32) * 2^-32, |x| < 9q, |y| < 2^31 -> |x| < q;
// f = kMontOne gives x*y*2^-32, f = kMontRSquared gives x*y.

#include <cstdint>

#include "murokcore/lattice/ntt_tables.h"

namespace murok::lattice::detail {

using Lanes = std::int32_t[kN];

// a * 2^-32 mod q in (-q, q). REQUIRES: |a| < 2^31 * q.
inline std::int32_t montgomery_reduce(std::int64_t a) {
  const std::int32_t t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInvMod2_32);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * static_cast<std::int64_t>(kQ)) >> 32);
}

inline std::int32_t montgomery_mul(std::int32_t a, std::int32_t b) {
  return montgomery_reduce(static_cast<std::int64_t>(a) * b);
}

// Centred reduction: a * (2^32 mod q) * 2^-32 = a mod q, in (-q, q) for any int32 a (the product
// stays below 2^31 * q/2). The vector kernels use the same step, so both paths agree lane by lane.
inline constexpr std::int32_t kMontOne = centered((std::uint64_t{1} << 32) % kQ);
inline std::int32_t reduce_centered(std::int32_t a) { return montgomery_mul(a, kMontOne); }

// Any int32 to [0, q).
inline std::uint64_t to_canonical(std::int32_t a) {
  const std::int32_t r = reduce_centered(a);
  return static_cast<std::uint64_t>(r + (static_cast<std::int32_t>(kQ) & (r >> 31)));
}

// Cooley-Tukey, negacyclic (the twist is folded into the roots).
inline void forward_ntt_scalar(Lanes a) {
  std::size_t k = 0;
  for (std::size_t len = kN / 2; len > 0; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int32_t zeta = kMontZetas[++k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_mul(zeta, a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Gentleman-Sande. Sums double per stage, so they are brought back below q after the stages of
// length 4 and 32 (bound 8q each time).
inline void inverse_ntt_scalar(Lanes a, std::int32_t scale) {
  std::size_t k = kN;
  for (std::size_t len = 1; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int32_t zeta = -kMontZetas[--k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_mul(zeta, t - a[j + len]);
      }
    }
    if (len == 4 || len == 32)
      for (std::size_t j = 0; j < kN; ++j) a[j] = reduce_centered(a[j]);
  }
  for (std::size_t j = 0; j < kN; ++j) a[j] = montgomery_mul(scale, a[j]);
}

inline constexpr std::int32_t kMontRSquared = centered((std::uint64_t{1} << 32) % kQ * ((std::uint64_t{1} << 32) % kQ) % kQ);

inline void pointwise_montgomery_scalar(Lanes x, const Lanes y, std::int32_t f) {
  for (std::size_t k = 0; k < kN; ++k) x[k] = montgomery_mul(x[k], montgomery_mul(y[k], f));
}

inline void canonicalize_scalar(Lanes x) {
  for (std::size_t k = 0; k < kN; ++k) x[k] = static_cast<std::int32_t>(to_canonical(x[k]));
}

// The same kernels on AVX2 (ntt_simd.cpp), lane-for-lane identical to the scalar ones.
// REQUIRES: the processor supports AVX2.
void forward_ntt_avx2(Lanes a);
void inverse_ntt_avx2(Lanes a, std::int32_t scale);
void pointwise_montgomery_avx2(Lanes x, const Lanes y, std::int32_t f);
void canonicalize_avx2(Lanes x);

}  // namespace murok::lattice::detail
