// Eight-way BLAKE3 kernel: hashes eight equal-length inputs at once, one 32-bit word of each input
// per AVX2 lane. Compiled for AVX2 through a target region only, and used only when the CPU reports
// AVX2 at run time.

#include "primitives/blake3_kernel.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "primitives/avx2.h"

#pragma GCC push_options
#pragma GCC target("avx2")
// Clang ignores the GCC target region; it takes the same target as an attribute on every function.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#endif

#include "primitives/blake3_simd.h"

namespace primitives::blake3_detail {
namespace {

struct Avx2 {
  using Vec = __m256i;
  static constexpr int kLanes = 8;

  static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  // Rotations by whole bytes are byte shuffles; the others are shift pairs.
  template <int N>
  static Vec rotr(Vec x) {
    if constexpr (N == 16) {
      return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                    14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    } else if constexpr (N == 8) {
      return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                    13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
    } else {
      return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
    }
  }
  static Vec set1(std::uint32_t v) { return _mm256_set1_epi32(int(v)); }
  static Vec load(const std::uint32_t* aligned) { return _mm256_load_si256(reinterpret_cast<const Vec*>(aligned)); }
  // Block `offset` of the eight inputs as sixteen message vectors (word j of every input).
  static void load_messages(const std::uint8_t* inputs, std::size_t stride, std::size_t offset, Vec m[16]) {
    for (int i = 0; i < 8; ++i) {
      const std::uint8_t* p = inputs + i * stride + offset;
      m[i] = _mm256_loadu_si256(reinterpret_cast<const Vec*>(p));
      m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const Vec*>(p + 32));
    }
    primitives::avx2::transpose8x8_epi32(m);
    primitives::avx2::transpose8x8_epi32(m + 8);
  }
  static void store_chaining_values(Vec h[8], std::uint8_t* out) {
    primitives::avx2::transpose8x8_epi32(h);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<Vec*>(out + 32 * i), h[i]);
  }
};

}  // namespace

bool avx2_available() { return __builtin_cpu_supports("avx2"); }

void hash8_avx2(const std::uint8_t* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                bool increment_counter, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                std::uint8_t* out) {
  simd::hash_many_wide<Avx2>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace primitives::blake3_detail

#if defined(__clang__)
#pragma clang attribute pop
#endif
#pragma GCC pop_options

#endif  // the other targets have the stand-ins of blake3_portable.cpp
