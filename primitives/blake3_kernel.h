#pragma once
// Internal to the BLAKE3 implementation: constants and the compression kernels (a portable one
// and, on x86-64, an eight-way AVX2 one and a sixteen-way AVX-512 one, selected at run time).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace primitives::blake3_detail {

enum Flag : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

inline constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                     0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds (the message permutation applied r times).
inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Writes `count` words little-endian: a plain copy on little-endian hosts (the hot paths store
// chaining values and output blocks this way).
inline void store_words_le(std::uint8_t* out, const std::uint32_t* words, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, words, 4 * count);
  } else {
    for (std::size_t i = 0; i < count; ++i) common::store_le32(out + 4 * i, words[i]);
  }
}

// Replaces `cv` with the chaining value of compressing one 64-byte block (zero-padded past
// block_len) under it.
void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags);

// The full 64-byte compression output, little-endian: one block of extendable output.
void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                  std::uint64_t counter, std::uint8_t flags, std::uint8_t out[64]);

// Hashes `count` inputs laid out back to back, each `blocks` whole blocks long, all starting from
// `key`. Input i uses counter `counter + i` (or `counter` when !increment_counter) and `flags` on
// every block, plus `flags_start` on its first and `flags_end` on its last block. Writes the 32-byte
// chaining values, in order, to `out` (count * 32 bytes). This is the bulk path: whole chunks
// (16 blocks, chunk flags) and parent nodes (1 block, parent flag).
void hash_many(const std::uint8_t* inputs, std::size_t count, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

// The backends behind hash_many, exposed so tests can compare them.
void hash_many_portable(const std::uint8_t* inputs, std::size_t count, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                        std::uint8_t* out);
// Number of inputs the wide kernel hashes at once.
inline constexpr std::size_t kAvx2Degree = 8;
bool avx2_available();
// Exactly kAvx2Degree inputs. REQUIRES: avx2_available().
void hash8_avx2(const std::uint8_t* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
inline constexpr std::size_t kAvx512Degree = 16;
bool avx512_available();
// Exactly kAvx512Degree inputs. REQUIRES: avx512_available().
void hash16_avx512(const std::uint8_t* inputs, std::size_t blocks, const std::uint32_t key[8],
                   std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                   std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

}  // namespace primitives::blake3_detail
