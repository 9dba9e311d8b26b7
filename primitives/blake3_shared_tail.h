#pragma once
// Plain BLAKE3 hashes of many messages of one length that differ only inside their first chunk
// (1,024 bytes), and there only after a shared run of whole blocks: message i is
// prefix || head_i || tail, with prefix and head_i filling the first chunk. BLAKE3 hashes each chunk on
// its own and joins the chunks in a fixed binary tree, so the chaining value after the prefix, those
// of the tail's chunks and of the subtrees they fill are the same for every message: they are
// computed once, and each message then costs its head's blocks and one parent compression per tree
// level. Heads and parents go through the wide kernel in batches. The hashes equal those of
// primitives::blake3 over the whole messages.
//
// Immutable once built; safe to share between threads. The inputs are public data here (nothing is
// wiped).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace primitives {

class Blake3SharedTail {
 public:
  static constexpr std::size_t kChunkSize = 1024;

  // REQUIRES: prefix.size() a multiple of 64 below 1024; !tail.empty() (messages longer than a chunk).
  Blake3SharedTail(common::ByteSpan prefix, common::ByteSpan tail);

  // The bytes of the first chunk after the prefix.
  std::size_t head_size() const { return kChunkSize - prefix_blocks_ * 64; }

  // out[i] = blake3(prefix || heads[h i, h (i + 1)) || tail), h = head_size().
  // REQUIRES: heads.size() == h * out.size().
  void hash(common::ByteSpan heads, std::span<std::array<std::uint8_t, 32>> out) const;

 private:
  std::size_t prefix_blocks_;
  std::array<std::uint32_t, 8> prefix_cv_;  // the first chunk's chaining value after the prefix
  // From the bottom of the tree up: the chaining value of the sibling of the subtree holding chunk
  // 0, at each level; the last one joins the root.
  std::vector<std::array<std::uint8_t, 32>> siblings_;
};

}  // namespace primitives
