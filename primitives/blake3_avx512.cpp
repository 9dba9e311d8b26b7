// Sixteen-way BLAKE3 kernel: hashes sixteen equal-length inputs at once, one 32-bit word of each
// input per AVX-512 lane, with the native rotations of AVX-512F. Compiled for AVX-512F through
// function attributes only, and used only when the CPU reports AVX-512F at run time.

#include "primitives/blake3_kernel.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define TARVEL_AVX512 __attribute__((target("avx512f")))

namespace primitives::blake3_detail {
namespace {

TARVEL_AVX512 inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
TARVEL_AVX512 inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
template <int N>
TARVEL_AVX512 inline __m512i rotr(__m512i x) {
  return _mm512_ror_epi32(x, N);
}

// Half of G over the four column or diagonal quadruples, as in the eight-way kernel.
template <int RotD, int RotB>
TARVEL_AVX512 inline void half_mix(__m512i v[16], const int a[4], const int b[4], const int c[4], const int d[4],
                                   const __m512i m[16], const std::uint8_t* w, int word) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[a[i]] = add(add(v[a[i]], v[b[i]]), m[w[2 * i + word]]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[d[i]] = rotr<RotD>(xor_(v[d[i]], v[a[i]]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[c[i]] = add(v[c[i]], v[d[i]]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[b[i]] = rotr<RotB>(xor_(v[b[i]], v[c[i]]));
}

TARVEL_AVX512 inline void round(__m512i v[16], const __m512i m[16], const std::uint8_t s[16]) {
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    int a[4], b[4], c[4], d[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      a[i] = i;
      b[i] = 4 + (i + half) % 4;
      c[i] = 8 + (i + 2 * half) % 4;
      d[i] = 12 + (i + 3 * half) % 4;
    }
    const std::uint8_t* w = s + 8 * half;
    half_mix<16, 12>(v, a, b, c, d, m, w, 0);
    half_mix<8, 7>(v, a, b, c, d, m, w, 1);
  }
}

// Transposes a 16x16 matrix of 32-bit words held one row per register: afterwards register j holds
// word j of every former row. Three stages: 32-bit and 64-bit interleaves within 128-bit lanes, then
// two shuffles of whole 128-bit lanes.
TARVEL_AVX512 inline void transpose16x16_epi32(__m512i r[16]) {
  __m512i t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Now r[4k + j] holds, in 128-bit lane l, word 4l + j... of rows 4l'..: gather the lanes.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_i32x4(r[j], r[4 + j], 0x88);
    t[4 + j] = _mm512_shuffle_i32x4(r[j], r[4 + j], 0xdd);
    t[8 + j] = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0x88);
    t[12 + j] = _mm512_shuffle_i32x4(r[8 + j], r[12 + j], 0xdd);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm512_shuffle_i32x4(t[j], t[8 + j], 0x88);
    r[4 + j] = _mm512_shuffle_i32x4(t[4 + j], t[12 + j], 0x88);
    r[8 + j] = _mm512_shuffle_i32x4(t[j], t[8 + j], 0xdd);
    r[12 + j] = _mm512_shuffle_i32x4(t[4 + j], t[12 + j], 0xdd);
  }
}

}  // namespace

bool avx512_available() { return __builtin_cpu_supports("avx512f"); }

TARVEL_AVX512 void hash16_avx512(const std::uint8_t* inputs, std::size_t blocks, const std::uint32_t key[8],
                                 std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                                 std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  alignas(64) std::uint32_t counter_low[16];
  alignas(64) std::uint32_t counter_high[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t c = counter + (increment_counter ? std::uint64_t(i) : 0);
    counter_low[i] = std::uint32_t(c);
    counter_high[i] = std::uint32_t(c >> 32);
  }
  const __m512i ctr_lo = _mm512_load_si512(counter_low);
  const __m512i ctr_hi = _mm512_load_si512(counter_high);
  const __m512i block_len = _mm512_set1_epi32(64);

  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(int(key[i]));
  const std::size_t stride = blocks * 64;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(inputs + i * stride + b * 64);
    transpose16x16_epi32(m);
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm512_set1_epi32(int(kIv[0])), _mm512_set1_epi32(int(kIv[1])),
                     _mm512_set1_epi32(int(kIv[2])), _mm512_set1_epi32(int(kIv[3])),
                     ctr_lo, ctr_hi, block_len, _mm512_set1_epi32(block_flags)};
#pragma GCC unroll 7
    for (const auto& s : kMsgSchedule) round(v, m, s);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int lane = 0; lane < 16; ++lane)
    for (int i = 0; i < 8; ++i) common::store_le32(out + 32 * lane + 4 * i, words[i][lane]);
}

}  // namespace primitives::blake3_detail

#else  // not x86-64: the narrower kernels do all the work.

#include <cstdlib>

namespace primitives::blake3_detail {

bool avx512_available() { return false; }

void hash16_avx512(const std::uint8_t*, std::size_t, const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                   std::uint8_t, std::uint8_t, std::uint8_t*) {
  std::abort();  // unreachable: avx512_available() is false
}

}  // namespace primitives::blake3_detail

#endif
