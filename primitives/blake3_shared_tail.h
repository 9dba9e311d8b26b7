#pragma once
// Plain BLAKE3 hashes of many messages of one length that agree on every byte after their first
// chunk (1,024 bytes). BLAKE3 hashes each chunk on its own and joins the chunks in a fixed binary
// tree, so the chaining values of the shared chunks, and of the subtrees they fill, are the same
// for every such message: they are computed once, and each message then costs its first chunk and
// one parent compression per tree level. The first chunks and the parents of a batch go through the
// wide kernel together. The hashes equal those of primitives::blake3 over the whole messages.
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
  static constexpr std::size_t kHeadSize = 1024;

  // `tail`: every byte after the first chunk. REQUIRES: !tail.empty() (messages longer than one chunk).
  explicit Blake3SharedTail(common::ByteSpan tail);

  // out[i] = blake3(heads[1024 i, 1024 (i + 1)) || tail). REQUIRES: heads.size() == 1024 * out.size().
  void hash(common::ByteSpan heads, std::span<std::array<std::uint8_t, 32>> out) const;

 private:
  // From the bottom of the tree up: the chaining value of the sibling of the subtree holding chunk
  // 0, at each level; the last one joins the root.
  std::vector<std::array<std::uint8_t, 32>> siblings_;
};

}  // namespace primitives
