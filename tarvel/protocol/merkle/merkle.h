#pragma once
// Merkle root and branch over 32-byte leaves (transaction ids, coinbase first). An inner node is
// hash256d(left || right); an odd level duplicates its last hash.

#include <cstdint>
#include <span>
#include <vector>

#include "tarvel/protocol/hash/hash.h"

namespace tarvel::merkle {

// 32 zero bytes for no leaves; the leaf itself for one.
hash::Hash root(std::span<const hash::Hash> leaves);

struct Branch {
  std::vector<hash::Hash> path;  // sibling per level, from the leaves upward
  hash::Hash root{};
};

// The branch of leaf `index` and the root. No leaves, a negative index or an index past the end
// give an empty path and a zero root. At level k the running hash is the left input when bit k
// of the index is 0, else the right one.
Branch proof(std::span<const hash::Hash> leaves, std::int64_t index);

}  // namespace tarvel::merkle
