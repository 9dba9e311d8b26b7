// Sixteen-way BLAKE3 kernel: hashes sixteen equal-length inputs at once, one 32-bit word of each
// input per AVX-512 lane, with the native rotations of AVX-512F. Compiled for AVX-512F through a
// target region only, and used only when the CPU reports AVX-512F at run time.

#include "primitives/blake3_kernel.h"

#if defined(__x86_64__)

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx512f")
// Clang ignores the GCC target region; it takes the same target as an attribute on every function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#endif
// GCC 12's interleave intrinsics pass an undefined vector as their unused mask source, which its
// flow analysis reports as maybe uninitialised; the lanes it stands for are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "primitives/blake3_simd.h"

namespace primitives::blake3_detail {
namespace {

struct Avx512 {
  using Vec = __m512i;
  static constexpr int kLanes = 16;

  static Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
  template <int N>
  static Vec rotr(Vec x) {
    return _mm512_ror_epi32(x, N);
  }
  static Vec set1(std::uint32_t v) { return _mm512_set1_epi32(int(v)); }
  static Vec load(const std::uint32_t* aligned) { return _mm512_load_si512(aligned); }

  // Block `offset` of the sixteen inputs, one row per input, turned into sixteen message vectors
  // (word j of every input) by a 16x16 transpose: 32-bit and 64-bit interleaves within 128-bit
  // lanes, then two shuffles of whole 128-bit lanes.
  static void load_messages(const std::uint8_t* inputs, std::size_t stride, std::size_t offset, Vec r[16]) {
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(inputs + i * stride + offset);
    Vec t[16];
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
  static void store_chaining_values(Vec h[8], std::uint8_t* out) {
    alignas(64) std::uint32_t words[8][16];
    for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
    for (int lane = 0; lane < 16; ++lane)
      for (int i = 0; i < 8; ++i) common::store_le32(out + 32 * lane + 4 * i, words[i][lane]);
  }
};

}  // namespace

bool avx512_available() { return __builtin_cpu_supports("avx512f"); }

void hash16_avx512(const std::uint8_t* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                   bool increment_counter, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                   std::uint8_t* out) {
  simd::hash_many_wide<Avx512>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace primitives::blake3_detail

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC pop_options

#endif  // the other targets have the stand-ins of blake3_portable.cpp
