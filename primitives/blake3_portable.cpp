// The portable BLAKE3 compression function and the hash_many dispatcher.

#include <cstdlib>
#include <cstring>

#include "common/secret.h"
#include "primitives/blake3_kernel.h"

namespace primitives::blake3_detail {
namespace {

// Needs n from 1 to 31, since n = 0 would shift left by 32, which is undefined. The calls here use
// 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes four state words in place; a to d are indices into v, not values. Each step reads what the
// one before wrote, so their order is fixed, and the additions wrap modulo 2^32.
inline void g(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// Runs the seven rounds; leaves the raw 16-word state in v.
[[gnu::always_inline]] inline void compress_state(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  // Loading as little-endian gives the same words on every host.
  for (int i = 0; i < 16; ++i) m[i] = common::load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = kIv[0];
  v[9] = kIv[1];
  v[10] = kIv[2];
  v[11] = kIv[3];
  v[12] = std::uint32_t(counter);
  v[13] = std::uint32_t(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  // Unrolled so the message indices are constants and the state stays in registers.
#pragma GCC unroll 7
  for (const auto& s : kMsgSchedule) {
    // Four calls mix the columns of the 4x4 state, then four mix its diagonals. Calls within a
    // group touch disjoint words, but the diagonals need the finished columns.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  // Folds sixteen words into eight. Overwriting cv is fine here because compress_state has already
  // copied it into v.
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_state(v, cv, block, block_len, counter, flags);
  std::uint32_t words[16];
  for (int i = 0; i < 8; ++i) {
    words[i] = v[i] ^ v[i + 8];
    // Only this upper half mixes the input cv back in, so the first 32 output bytes match what
    // compress_in_place would produce.
    words[i + 8] = v[i + 8] ^ cv[i];
  }
  store_words_le(out, words, 16);
}

void hash_many_portable(const std::uint8_t* inputs, std::size_t count, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* input = inputs + i * blocks * 64;
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      // With blocks == 1, as for a parent node, the same block gets both the start and the end
      // flags.
      if (b + 1 == blocks) block_flags |= flags_end;
      // The counter belongs to the input, not the block: all blocks of input i share it, while cv
      // carries from one block to the next.
      compress_in_place(cv, input + b * 64, 64, counter + (increment_counter ? i : 0), block_flags);
    }
    store_words_le(out + 32 * i, cv, 8);
  }
}

#if !defined(__x86_64__)
// Without x86-64 there is no wide kernel: the dispatcher below never calls these.
bool avx2_available() { return false; }
bool avx512_available() { return false; }
// hash_many names both wide kernels on every target, so they need definitions to link.
void hash8_avx2(const std::uint8_t*, std::size_t, const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                std::uint8_t, std::uint8_t, std::uint8_t*) {
  std::abort();
}
void hash16_avx512(const std::uint8_t*, std::size_t, const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                   std::uint8_t, std::uint8_t, std::uint8_t*) {
  std::abort();
}
#endif

// The steps share count, inputs, out and counter, each taking up where the last stopped. With both
// kernels present, 21 inputs run as 16 on AVX-512, then 5 padded to 8 on AVX2; 27 run as 16, then
// 11 padded to 16; 17 leave one for the portable kernel.
void hash_many(const std::uint8_t* inputs, std::size_t count, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  using Kernel = void (*)(const std::uint8_t*, std::size_t, const std::uint32_t*, std::uint64_t, bool, std::uint8_t,
                          std::uint8_t, std::uint8_t, std::uint8_t*);
  // The widest kernel the CPU has takes whole groups, then the narrower ones the rest.
  const auto run_wide = [&](std::size_t degree, Kernel kernel) {
    for (; count >= degree; count -= degree) {
      kernel(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
      inputs += degree * blocks * 64;
      out += degree * 32;
      if (increment_counter) counter += degree;
    }
  };
  // A short group of inputs costs a wide call about what one input costs the portable kernel, so
  // two or more go through the narrowest wide kernel that holds them, zero-padded (the padding's
  // results are dropped).
  constexpr std::size_t kPaddedInputsMax = kAvx512Degree * 16 * 64;
  const auto run_padded = [&](std::size_t degree, Kernel kernel) {
    // The size test keeps the padded group within the 16 KiB buffer: up to 16 blocks per input at
    // degree 16, or 32 at degree 8.
    if (count < 2 || count > degree || degree * blocks * 64 > kPaddedInputsMax) return;
    alignas(64) std::uint8_t padded[kPaddedInputsMax];
    alignas(64) std::uint8_t cvs[kAvx512Degree * 32];
    const std::size_t used = count * blocks * 64;
    std::memcpy(padded, inputs, used);
    std::memset(padded + used, 0, degree * blocks * 64 - used);
    // The kernel writes degree * 32 bytes, while the caller's out has room for only count * 32,
    // hence the detour through cvs.
    kernel(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
    std::memcpy(out, cvs, count * 32);
    // The inputs may be keyed-hash material.
    common::secure_zero(padded, used);
    common::secure_zero(cvs, sizeof cvs);
    // Turns the remaining steps into no-ops, so inputs and out need not advance.
    count = 0;
  };
  // Static, so the CPU is queried only on the first call.
  static const bool avx512 = avx512_available();
  static const bool avx2 = avx2_available();
  if (avx512) {
    run_wide(kAvx512Degree, hash16_avx512);
    // Leaves 2 to 8 remaining inputs to the narrower kernel when there is one.
    if (count > kAvx2Degree || !avx2) run_padded(kAvx512Degree, hash16_avx512);
  }
  if (avx2) {
    run_wide(kAvx2Degree, hash8_avx2);
    run_padded(kAvx2Degree, hash8_avx2);
  }
  // Takes what is left: a lone input, a group too long to pad, or everything when no wide kernel
  // exists. A count of 0 does nothing.
  hash_many_portable(inputs, count, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace primitives::blake3_detail
