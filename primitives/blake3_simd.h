#pragma once
// The BLAKE3 compression of many equal-length inputs at once, one 32-bit word of each input per
// vector lane, written once for every vector width. A kernel file opens a `#pragma GCC target`
// region for its instruction set, includes this header inside it and instantiates hash_many_wide
// with a traits type V that supplies, for its vector type V::Vec of V::kLanes lanes:
//   add, xor_, rotr<N> (N = 16, 12, 8, 7), set1(u32), load(aligned u32[kLanes]),
//   load_messages(inputs, stride, offset, m[16]) (word j of every input's block into m[j]),
//   store_chaining_values(h[8], out) (input i's eight words to out + 32 i, little-endian).
// Everything here is a template of V, so each kernel file instantiates its own copy under its own
// target options.

#include <cstddef>
#include <cstdint>

#include "primitives/blake3_kernel.h"

namespace primitives::blake3_detail::simd {

// Half of the mixing function G applied to four (a, b, c, d) quadruples at once, each step done for
// all four before the next so the independent work interleaves. `word` selects the first (0) or
// second (1) message word of each mix, and the rotations differ between the halves.
template <class V, int RotD, int RotB>
[[gnu::always_inline]] inline void half_mix(typename V::Vec v[16], const int a[4], const int b[4], const int c[4],
                                            const int d[4], const typename V::Vec m[16], const std::uint8_t* w,
                                            int word) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[a[i]] = V::add(V::add(v[a[i]], v[b[i]]), m[w[2 * i + word]]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[d[i]] = V::template rotr<RotD>(V::xor_(v[d[i]], v[a[i]]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[c[i]] = V::add(v[c[i]], v[d[i]]);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) v[b[i]] = V::template rotr<RotB>(V::xor_(v[b[i]], v[c[i]]));
}

// One round: the four column mixes, then the four diagonal mixes. The loops are unrolled so every
// index is a constant and the state stays in registers.
template <class V>
[[gnu::always_inline]] inline void round(typename V::Vec v[16], const typename V::Vec m[16], const std::uint8_t s[16]) {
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
    half_mix<V, 16, 12>(v, a, b, c, d, m, w, 0);
    half_mix<V, 8, 7>(v, a, b, c, d, m, w, 1);
  }
}

// hash_many for exactly V::kLanes inputs (see blake3_kernel.h).
template <class V>
[[gnu::always_inline]] inline void hash_many_wide(const std::uint8_t* inputs, std::size_t blocks,
                                                  const std::uint32_t key[8], std::uint64_t counter,
                                                  bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                                                  std::uint8_t flags_end, std::uint8_t* out) {
  using Vec = typename V::Vec;
  alignas(64) std::uint32_t counter_low[V::kLanes];
  alignas(64) std::uint32_t counter_high[V::kLanes];
  for (int i = 0; i < V::kLanes; ++i) {
    const std::uint64_t c = counter + (increment_counter ? std::uint64_t(i) : 0);
    counter_low[i] = std::uint32_t(c);
    counter_high[i] = std::uint32_t(c >> 32);
  }
  const Vec ctr_lo = V::load(counter_low);
  const Vec ctr_hi = V::load(counter_high);
  const Vec block_len = V::set1(64);

  Vec h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
  const std::size_t stride = blocks * 64;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    Vec m[16];
    V::load_messages(inputs, stride, b * 64, m);
    Vec v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]),
                 V::set1(kIv[3]), ctr_lo, ctr_hi, block_len, V::set1(block_flags)};
#pragma GCC unroll 7
    for (const auto& s : kMsgSchedule) round<V>(v, m, s);
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
  }
  V::store_chaining_values(h, out);
}

}  // namespace primitives::blake3_detail::simd
