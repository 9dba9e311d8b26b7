/*
 * Builds a hash tree level by level in one working vector, padding and then halving it until a
 * single hash is left. The root and proof functions run the same loop, and proof also notes the
 * sibling at each level before the fold overwrites it.
 */
#include "tarvel/protocol/merkle/merkle.h"

#include <cstring>

namespace tarvel::merkle {

namespace {

hash::Hash hash_pair(const hash::Hash& left, const hash::Hash& right) {
  std::uint8_t joined[64];
  std::memcpy(joined, left.data(), 32);
  std::memcpy(joined + 32, right.data(), 32);
  return hash::hash256d(joined);
}

// Replaces `level` by its parent level, in place. REQUIRES: an even count.
void fold_level(std::vector<hash::Hash>& level) {
  // Writing slot k never destroys an unread child, since the reads are at 2k and 2k + 1: k = 1
  // reads 2 and 3 and writes 1.
  for (std::size_t k = 0; k < level.size() / 2; ++k) level[k] = hash_pair(level[2 * k], level[2 * k + 1]);
  level.resize(level.size() / 2);
}

void pad_odd(std::vector<hash::Hash>& level) {
  if (level.size() % 2 != 0) level.push_back(level.back());
}

}  // namespace

hash::Hash root(std::span<const hash::Hash> leaves) {
  if (leaves.empty()) return {};
  std::vector<hash::Hash> level(leaves.begin(), leaves.end());
  // One spare slot covers the padding of an odd first level; later levels are shorter.
  level.reserve(leaves.size() + 1);
  while (level.size() > 1) {
    pad_odd(level);
    fold_level(level);
  }
  return level[0];
}

Branch proof(std::span<const hash::Hash> leaves, std::int64_t index) {
  if (leaves.empty() || index < 0 || std::uint64_t(index) >= leaves.size()) return {};
  std::vector<hash::Hash> level(leaves.begin(), leaves.end());
  level.reserve(leaves.size() + 1);
  Branch branch;
  std::size_t i = std::size_t(index);
  while (level.size() > 1) {
    pad_odd(level);
    // Flipping the lowest bit gives the sibling, which for a last odd entry exists only after
    // padding. With three leaves, index 2 has sibling 3, a copy of itself, and then becomes index
    // 1 with sibling 0.
    branch.path.push_back(level[i ^ 1]);
    fold_level(level);
    i /= 2;
  }
  branch.root = level[0];
  return branch;
}

}  // namespace tarvel::merkle
