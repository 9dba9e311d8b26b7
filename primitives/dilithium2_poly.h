#pragma once
// Arithmetic in R_q = Z_q[X]/(X^256 + 1) for Dilithium2: Montgomery and Barrett-style reduction,
// the number-theoretic transform, rounding (Power2Round, Decompose, hints) and the infinity-norm
// check. Coefficients are signed 32-bit; each function states the range it expects and returns.
// Everything that may see secret data runs in constant time (no branch or index on a coefficient).

#include <array>
#include <cstddef>
#include <cstdint>

#include "primitives/dilithium2_params.h"

// Marks a hot loop to be compiled twice, for AVX2 and for the baseline instruction set, with the
// version chosen once at load time from the processor's features. Both versions are branch-free
// in the same way, so the choice does not affect constant-time behaviour.
#if defined(__x86_64__)
#define DILITHIUM2_HOT [[gnu::target_clones("avx2", "default")]]
#else
#define DILITHIUM2_HOT
#endif

namespace primitives::dilithium2::detail {

struct Poly {
  std::array<std::int32_t, kN> c{};
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;  // rows of A, NTT domain

// ---- coefficient reduction ----

// For -2^31 q <= a < 2^31 q, returns r = a * 2^-32 mod q with -q < r < q.
std::int32_t montgomery_reduce(std::int64_t a);
// For a <= 2^31 - 2^22 - 1, returns r = a mod q with -6283009 <= r <= 6283008.
std::int32_t reduce32(std::int32_t a);
// Adds q when a is negative: maps (-q, q) to [0, q).
std::int32_t caddq(std::int32_t a);

// ---- the transform ----

// In place, output in bit-reversed order. Input |coefficients| < q; output |coefficients| < 9q.
void ntt(Poly& a);
// Inverse transform, multiplying by the Montgomery factor 2^32 on the way. Input |coefficients|
// < q; output |coefficients| < q.
void invntt_to_mont(Poly& a);
// out = a o b * 2^-32 coefficient-wise (NTT domain); output |coefficients| < q.
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b);
// out_i = sum_j m_ij o v_j * 2^-32 for every row i (NTT domain); output |coefficients| < kL * q.
void multiply_matrix(VecK& out, const Matrix& m, const VecL& v);

// ---- whole-polynomial helpers ----

void reduce(Poly& a);  // reduce32 on each coefficient
void caddq(Poly& a);   // caddq on each coefficient
void add(Poly& out, const Poly& a, const Poly& b);  // no reduction
void sub(Poly& out, const Poly& a, const Poly& b);  // no reduction
// Multiplies by 2^d. REQUIRES: coefficients < 2^(31 - d).
void shift_left_d(Poly& a);

// Applies `op` to every polynomial of a vector; keeps the vector forms of the helpers one line.
template <typename Vec, typename Op>
void for_each_poly(Vec& v, Op op) {
  for (Poly& p : v) op(p);
}

// ---- rounding ----

// Splits a in [0, q) as a1 * 2^d + a0 with -2^(d-1) < a0 <= 2^(d-1); returns a1, stores a0.
std::int32_t power2round(std::int32_t& a0, std::int32_t a);
// Splits a in [0, q) as a1 * 2 gamma2 + a0 with -gamma2 < a0 <= gamma2, except that the top
// residue class maps to a1 = 0 with a0 = a - q; returns a1 in [0, 43], stores a0.
std::int32_t decompose(std::int32_t& a0, std::int32_t a);
// 1 when the low part a0 (centred, |a0| < 2 gamma2) carries the high part a1 to another value,
// else 0. Constant time.
std::uint32_t make_hint(std::int32_t a0, std::int32_t a1);
// The high part of a in [0, q), corrected by the hint bit. Public data only.
std::int32_t use_hint(std::int32_t a, std::uint32_t hint);

// True when some coefficient has |c| >= bound. REQUIRES: coefficients reduced by reduce32 and
// bound <= (q - 1) / 8. Constant time: every coefficient is inspected, only the verdict leaks.
bool exceeds_norm(const Poly& a, std::int32_t bound);

template <std::size_t M>
bool exceeds_norm(const std::array<Poly, M>& v, std::int32_t bound) {
  bool exceeds = false;
  for (const Poly& p : v) exceeds |= exceeds_norm(p, bound);
  return exceeds;
}

}  // namespace primitives::dilithium2::detail
