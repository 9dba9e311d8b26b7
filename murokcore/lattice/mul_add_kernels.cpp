// The vector kernels reduce s * b by Shoup's method. With s' the Barrett quotient of s * 2^32 (the
// floor of s * 2^32 / q or one less, found without a division whose time could depend on s) and
// b < 2^31, t = floor(b * s' / 2^32) falls short of b * s / q by less than 2, so b * s - t * q lies in
// [0, 2q) and one conditional subtraction of q finishes. Every product fits the 32x32->64 lane
// multiply (coefficients and s below q < 2^28, s' below 2^32), which both instruction sets have.

#include "murokcore/lattice/mul_add_kernels.h"

#include <immintrin.h>

#include "murokcore/lattice/modq.h"

namespace murok::lattice::detail {
namespace {

std::uint64_t shoup_factor(std::uint64_t scalar) {
  return static_cast<std::uint64_t>((static_cast<u128>(scalar << 32) * kBarrettM) >> 64);
}

// r - q where r >= q, else r: r < 2q, both signed-comparable as 64-bit lanes.
__attribute__((target("avx2"))) __m256i csub_q_avx2(__m256i r, __m256i q) {
  return _mm256_sub_epi64(r, _mm256_andnot_si256(_mm256_cmpgt_epi64(q, r), q));
}

// GCC 12's AVX-512 broadcasts pass an undefined vector as their unused source, which its flow
// analysis reports as maybe uninitialised; the lanes it stands for are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// min(r, r - q) as unsigned lanes: r - q wraps past every r < q.
__attribute__((target("avx512f"))) __m512i csub_q_avx512(__m512i r, __m512i q) {
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, q));
}

}  // namespace

void mul_add_mod_portable(std::uint64_t* a, const std::uint64_t* b, std::uint64_t scalar, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) a[i] = add_mod(a[i], mul_mod(b[i], scalar));
}

__attribute__((target("avx2"))) void mul_add_mod_avx2(std::uint64_t* a, const std::uint64_t* b, std::uint64_t scalar,
                                                      std::size_t count) {
  const __m256i q = _mm256_set1_epi64x(static_cast<long long>(kQ));
  const __m256i s = _mm256_set1_epi64x(static_cast<long long>(scalar));
  const __m256i s_shoup = _mm256_set1_epi64x(static_cast<long long>(shoup_factor(scalar)));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i t = _mm256_srli_epi64(_mm256_mul_epu32(bv, s_shoup), 32);
    const __m256i product = csub_q_avx2(_mm256_sub_epi64(_mm256_mul_epu32(bv, s), _mm256_mul_epu32(t, q)), q);
    const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), csub_q_avx2(_mm256_add_epi64(av, product), q));
  }
  mul_add_mod_portable(a + i, b + i, scalar, count - i);
}

__attribute__((target("avx512f"))) void mul_add_mod_avx512(std::uint64_t* a, const std::uint64_t* b,
                                                           std::uint64_t scalar, std::size_t count) {
  const __m512i q = _mm512_set1_epi64(static_cast<long long>(kQ));
  const __m512i s = _mm512_set1_epi64(static_cast<long long>(scalar));
  const __m512i s_shoup = _mm512_set1_epi64(static_cast<long long>(shoup_factor(scalar)));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512i bv = _mm512_loadu_si512(b + i);
    const __m512i t = _mm512_srli_epi64(_mm512_mul_epu32(bv, s_shoup), 32);
    const __m512i product = csub_q_avx512(_mm512_sub_epi64(_mm512_mul_epu32(bv, s), _mm512_mul_epu32(t, q)), q);
    _mm512_storeu_si512(a + i, csub_q_avx512(_mm512_add_epi64(_mm512_loadu_si512(a + i), product), q));
  }
  mul_add_mod_portable(a + i, b + i, scalar, count - i);
}

#pragma GCC diagnostic pop

MulAddKernel mul_add_mod_kernel() {
  // Function-local static: chosen once, safely, even when several threads ask first.
  static const MulAddKernel kernel = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &mul_add_mod_avx512;
    if (__builtin_cpu_supports("avx2")) return &mul_add_mod_avx2;
    return &mul_add_mod_portable;
  }();
  return kernel;
}

}  // namespace murok::lattice::detail
