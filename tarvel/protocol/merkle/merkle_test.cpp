/*
 * Checks roots and branches against trees written out by hand, then folds every branch of an
 * 11-leaf tree back up to its root. The expected values come from a local pair function, not from
 * the private one in the code being tested, so the joining order is checked independently.
 */
#include "tarvel/protocol/merkle/merkle.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarvel::merkle {
namespace {

using hash::Hash;

Hash leaf(std::uint8_t fill) {
  Hash h;
  h.fill(fill);
  return h;
}

Hash pair(const Hash& l, const Hash& r) {
  std::uint8_t joined[64];
  std::memcpy(joined, l.data(), 32);
  std::memcpy(joined + 32, r.data(), 32);
  return hash::hash256d(joined);
}

const Hash a = leaf(0xAA), b = leaf(0xBB), c = leaf(0xCC), d = leaf(0xDD);

TEST(MerkleRoot, Table) {
  struct Case { std::vector<Hash> leaves; Hash root; };
  // Three leaves and the same three with the last one repeated share a root, because padding makes
  // the two levels equal. Five leaves are padded twice: the lone leaf is doubled, and then the
  // lone third node pair(a, a) is doubled too.
  const Case cases[] = {
      {{}, Hash{}},
      {{a}, a},
      {{a, b}, pair(a, b)},
      {{a, b, c}, pair(pair(a, b), pair(c, c))},
      {{a, b, c, c}, pair(pair(a, b), pair(c, c))},
      {{a, b, c, d}, pair(pair(a, b), pair(c, d))},
      {{a, b, c, d, a}, pair(pair(pair(a, b), pair(c, d)), pair(pair(a, a), pair(a, a)))},
  };
  for (const Case& t : cases) EXPECT_EQ(root(t.leaves), t.root) << t.leaves.size() << " leaves";
}

TEST(MerkleProof, Table) {
  const std::vector<Hash> three = {a, b, c};
  struct Case { std::vector<Hash> leaves; std::int64_t index; std::vector<Hash> path; Hash root; };
  // Through the padding, leaf 2 of three is its own sibling, so its path starts with c.
  const Case cases[] = {
      {three, 2, {c, pair(a, b)}, root(three)},
      {three, 0, {b, pair(c, c)}, root(three)},
      {three, 1, {a, pair(c, c)}, root(three)},
      {{a}, 0, {}, a},
      {three, 3, {}, Hash{}},
      {three, -1, {}, Hash{}},
      {{}, 0, {}, Hash{}},
  };
  for (const Case& t : cases) {
    const Branch branch = proof(t.leaves, t.index);
    EXPECT_EQ(branch.path, t.path) << "index " << t.index;
    EXPECT_EQ(branch.root, t.root) << "index " << t.index;
  }
}

TEST(MerkleProof, BranchRecomputesTheRootForEveryLeaf) {
  std::vector<Hash> leaves;
  // Eleven leaves give levels of 11, 6, 3, 2 and 1, so padding happens at the bottom and again at
  // the level of three, and each path has four hashes.
  for (std::uint8_t i = 0; i < 11; ++i) leaves.push_back(leaf(i));
  for (std::int64_t index = 0; index < std::int64_t(leaves.size()); ++index) {
    const Branch branch = proof(leaves, index);
    Hash running = leaves[std::size_t(index)];
    for (std::size_t level = 0; level < branch.path.size(); ++level) {
      // For index 10, binary 1010, the running hash is the left, right, left and right input from
      // the leaves upward.
      const bool left = ((index >> level) & 1) == 0;
      running = left ? pair(running, branch.path[level]) : pair(branch.path[level], running);
    }
    EXPECT_EQ(running, branch.root) << index;
    EXPECT_EQ(branch.root, root(leaves));
  }
}

}  // namespace
}  // namespace tarvel::merkle
