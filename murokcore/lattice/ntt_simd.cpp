// AVX2 kernels of the NTT: eight signed 32-bit lanes per register, the same Montgomery steps and
// bounds as the scalar kernels in ntt_kernels.h, so every lane holds exactly the value the scalar
// code computes. Stages whose butterflies span at least eight coefficients pair whole registers;
// for the three short stages each 8x8 block of coefficients is transposed so that they pair whole
// registers too, with per-lane roots from the tables below.

#include <immintrin.h>

#include "murokcore/lattice/ntt_kernels.h"

namespace murok::lattice::detail {
namespace {

constexpr std::size_t kVectors = kN / 8;
constexpr std::size_t kBlocks = kVectors / 8;

// Per-lane roots of the short stages. After the transpose, register i of block b holds in lane l
// the coefficient 64b + 8l + i; the scalar loop gives the butterfly of coefficient e at stage `len`
// the root zetas[128/len + e/(2 len)] (forward) and -zetas[256/len - 1 - e/(2 len)] (inverse).
// Entry ((b * groups + g) * 8 + l) serves block b, register group g = i / (2 len), lane l.
template <std::size_t Len, bool Inverse>
constexpr std::array<std::int32_t, kBlocks * (8 / (2 * Len)) * 8> short_stage_roots() {
  constexpr std::size_t groups = 8 / (2 * Len);
  std::array<std::int32_t, kBlocks * groups * 8> table{};
  for (std::size_t b = 0; b < kBlocks; ++b)
    for (std::size_t g = 0; g < groups; ++g)
      for (std::size_t l = 0; l < 8; ++l) {
        const std::size_t e = 64 * b + 8 * l + g * 2 * Len;
        table[(b * groups + g) * 8 + l] =
            Inverse ? -kMontZetas[kN / Len - 1 - e / (2 * Len)] : kMontZetas[kN / 2 / Len + e / (2 * Len)];
      }
  return table;
}

constexpr auto kForward4 = short_stage_roots<4, false>();
constexpr auto kForward2 = short_stage_roots<2, false>();
constexpr auto kForward1 = short_stage_roots<1, false>();
constexpr auto kInverse4 = short_stage_roots<4, true>();
constexpr auto kInverse2 = short_stage_roots<2, true>();
constexpr auto kInverse1 = short_stage_roots<1, true>();

#define MUROK_AVX2 __attribute__((target("avx2"), always_inline)) inline

// a * b * 2^-32 per lane: t = lo32(a * lo32(b * q^-1)) and (a*b - t*q) / 2^32, even and odd lanes
// through the 32x32->64 signed multiply.
MUROK_AVX2 __m256i montmul(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(static_cast<std::int32_t>(kQ));
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInvMod2_32));
  const __m256i t = _mm256_mullo_epi32(a, _mm256_mullo_epi32(b, qinv));
  const __m256i even = _mm256_sub_epi64(_mm256_mul_epi32(a, b), _mm256_mul_epi32(t, q));
  const __m256i odd = _mm256_sub_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)),
                                       _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

MUROK_AVX2 __m256i reduce(__m256i a) { return montmul(a, _mm256_set1_epi32(kMontOne)); }

MUROK_AVX2 void forward_butterfly(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = montmul(zeta, b);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

MUROK_AVX2 void inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = montmul(zeta, _mm256_sub_epi32(t, b));
}

MUROK_AVX2 __m256i roots(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

MUROK_AVX2 void transpose8x8(__m256i* r) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

MUROK_AVX2 void load(const Lanes a, __m256i* v) {
  for (std::size_t i = 0; i < kVectors; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * i));
}

MUROK_AVX2 void store(const __m256i* v, Lanes a) {
  for (std::size_t i = 0; i < kVectors; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 8 * i), v[i]);
}

}  // namespace

__attribute__((target("avx2"))) void forward_ntt_avx2(Lanes a) {
  __m256i v[kVectors];
  load(a, v);
  std::size_t k = 0;
  for (std::size_t span = kVectors / 2; span >= 1; span >>= 1) {  // stages of length 128 .. 8
    for (std::size_t start = 0; start < kVectors; start += 2 * span) {
      const __m256i zeta = _mm256_set1_epi32(kMontZetas[++k]);
      for (std::size_t j = start; j < start + span; ++j) forward_butterfly(v[j], v[j + span], zeta);
    }
  }
  for (std::size_t b = 0; b < kBlocks; ++b) {
    __m256i* w = v + 8 * b;
    transpose8x8(w);
    for (std::size_t i = 0; i < 4; ++i) forward_butterfly(w[i], w[i + 4], roots(&kForward4[b * 8]));
    for (std::size_t i : {0, 1, 4, 5}) forward_butterfly(w[i], w[i + 2], roots(&kForward2[(b * 2 + i / 4) * 8]));
    for (std::size_t i : {0, 2, 4, 6}) forward_butterfly(w[i], w[i + 1], roots(&kForward1[(b * 4 + i / 2) * 8]));
    transpose8x8(w);
  }
  store(v, a);
}

__attribute__((target("avx2"))) void inverse_ntt_avx2(Lanes a, std::int32_t scale) {
  __m256i v[kVectors];
  load(a, v);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    __m256i* w = v + 8 * b;
    transpose8x8(w);
    for (std::size_t i : {0, 2, 4, 6}) inverse_butterfly(w[i], w[i + 1], roots(&kInverse1[(b * 4 + i / 2) * 8]));
    for (std::size_t i : {0, 1, 4, 5}) inverse_butterfly(w[i], w[i + 2], roots(&kInverse2[(b * 2 + i / 4) * 8]));
    for (std::size_t i = 0; i < 4; ++i) inverse_butterfly(w[i], w[i + 4], roots(&kInverse4[b * 8]));
    for (std::size_t i = 0; i < 8; ++i) w[i] = reduce(w[i]);  // sums reached 8q
    transpose8x8(w);
  }
  std::size_t k = kN / 8;  // the short stages used roots 255 .. 32
  for (std::size_t span = 1; span < kVectors; span <<= 1) {  // stages of length 8 .. 128
    for (std::size_t start = 0; start < kVectors; start += 2 * span) {
      const __m256i zeta = _mm256_set1_epi32(-kMontZetas[--k]);
      for (std::size_t j = start; j < start + span; ++j) inverse_butterfly(v[j], v[j + span], zeta);
    }
    if (span == 4)
      for (std::size_t j = 0; j < kVectors; ++j) v[j] = reduce(v[j]);  // sums reached 8q again
  }
  const __m256i s = _mm256_set1_epi32(scale);
  for (std::size_t j = 0; j < kVectors; ++j) v[j] = montmul(s, v[j]);
  store(v, a);
}

__attribute__((target("avx2"))) void pointwise_montgomery_avx2(Lanes x, const Lanes y, std::int32_t f) {
  const __m256i factor = _mm256_set1_epi32(f);
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i b = montmul(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i)), factor);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), montmul(a, b));
  }
}

__attribute__((target("avx2"))) void canonicalize_avx2(Lanes x) {
  const __m256i q = _mm256_set1_epi32(static_cast<std::int32_t>(kQ));
  for (std::size_t i = 0; i < kN; i += 8) {
    const __m256i r = reduce(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
    const __m256i fixed = _mm256_add_epi32(r, _mm256_and_si256(q, _mm256_srai_epi32(r, 31)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), fixed);
  }
}

}  // namespace murok::lattice::detail
