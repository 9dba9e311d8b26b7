// Eight-way BLAKE3 kernel: hashes eight equal-length inputs at once, one 32-bit word of each input
// per AVX2 lane. Compiled for AVX2 through function attributes only, and used only when the CPU
// reports AVX2 at run time.

#include "primitives/blake3_kernel.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "primitives/avx2.h"

#define TARVEL_AVX2 __attribute__((target("avx2")))

namespace primitives::blake3_detail {
namespace {

TARVEL_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
TARVEL_AVX2 inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
TARVEL_AVX2 inline __m256i rotr16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13,
                                                12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
TARVEL_AVX2 inline __m256i rotr8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12,
                                                15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
TARVEL_AVX2 inline __m256i rotr12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
TARVEL_AVX2 inline __m256i rotr7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// Half of the mixing function G applied to four (a, b, c, d) quadruples at once, each step done
// for all four before the next so the independent work interleaves. `word` selects the first (0)
// or second (1) message word of each mix, and the rotations differ between the halves.
template <__m256i (*RotD)(__m256i), __m256i (*RotB)(__m256i)>
TARVEL_AVX2 inline void half_mix(__m256i v[16], const int a[4], const int b[4], const int c[4], const int d[4],
                                 const __m256i m[16], const std::uint8_t* w, int word) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[a[i]] = add(add(v[a[i]], v[b[i]]), m[w[2 * i + word]]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[d[i]] = RotD(xor_(v[d[i]], v[a[i]]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[c[i]] = add(v[c[i]], v[d[i]]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[b[i]] = RotB(xor_(v[b[i]], v[c[i]]));
}

// One round: the four column mixes, then the four diagonal mixes. The loops are unrolled so every
// index is a constant and the state stays in registers.
TARVEL_AVX2 inline void round(__m256i v[16], const __m256i m[16], const std::uint8_t s[16]) {
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    // Columns (a, b, c, d) = (i, 4+i, 8+i, 12+i); diagonals shift b, c, d by 1, 2, 3.
    int a[4], b[4], c[4], d[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      a[i] = i;
      b[i] = 4 + (i + half) % 4;
      c[i] = 8 + (i + 2 * half) % 4;
      d[i] = 12 + (i + 3 * half) % 4;
    }
    const std::uint8_t* w = s + 8 * half;
    half_mix<rotr16, rotr12>(v, a, b, c, d, m, w, 0);
    half_mix<rotr8, rotr7>(v, a, b, c, d, m, w, 1);
  }
}

// Loads block `offset` of the eight inputs as sixteen message vectors (word j of every input).
TARVEL_AVX2 inline void load_messages(const std::uint8_t* inputs, std::size_t stride, std::size_t offset,
                                      __m256i m[16]) {
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t* p = inputs + i * stride + offset;
    m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  }
  primitives::avx2::transpose8x8_epi32(m);
  primitives::avx2::transpose8x8_epi32(m + 8);
}

}  // namespace

bool avx2_available() { return __builtin_cpu_supports("avx2"); }

TARVEL_AVX2 void hash8_avx2(const std::uint8_t* inputs, std::size_t blocks, const std::uint32_t key[8],
                            std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                            std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  alignas(32) std::uint32_t counter_low[8];
  alignas(32) std::uint32_t counter_high[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t c = counter + (increment_counter ? std::uint64_t(i) : 0);
    counter_low[i] = std::uint32_t(c);
    counter_high[i] = std::uint32_t(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(counter_low));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(counter_high));
  const __m256i block_len = _mm256_set1_epi32(64);

  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(int(key[i]));
  const std::size_t stride = blocks * 64;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_messages(inputs, stride, b * 64, m);
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm256_set1_epi32(int(kIv[0])), _mm256_set1_epi32(int(kIv[1])),
                     _mm256_set1_epi32(int(kIv[2])), _mm256_set1_epi32(int(kIv[3])),
                     ctr_lo, ctr_hi, block_len, _mm256_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (const auto& s : kMsgSchedule) round(v, m, s);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  primitives::avx2::transpose8x8_epi32(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace primitives::blake3_detail

#else  // not x86-64: the portable kernel does all the work.

#include <cstdlib>

namespace primitives::blake3_detail {

bool avx2_available() { return false; }

void hash8_avx2(const std::uint8_t*, std::size_t, const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                std::uint8_t, std::uint8_t, std::uint8_t*) {
  std::abort();  // unreachable: avx2_available() is false
}

}  // namespace primitives::blake3_detail

#endif
