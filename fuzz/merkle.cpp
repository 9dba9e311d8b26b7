// Merkle branches over leaves taken 32 bytes at a time from the input (the first byte picks the
// leaf): the branch folds from its leaf to the root that root() computes, and an index outside the
// leaves gives an empty branch and a zero root.

#include <vector>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/merkle/merkle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  tarvel::fuzz::FuzzInput input(data, size);
  const std::int64_t index = std::int64_t(std::int8_t(input.u8()));
  std::vector<hash::Hash> leaves;
  for (auto part = input.take(32); part.size() == 32; part = input.take(32)) {
    leaves.emplace_back();
    std::copy(part.begin(), part.end(), leaves.back().begin());
  }

  const hash::Hash root = merkle::root(leaves);
  const merkle::Branch branch = merkle::proof(leaves, index);
  if (index < 0 || std::uint64_t(index) >= leaves.size()) {
    FUZZ_CHECK(branch.path.empty() && branch.root == hash::Hash{});
    return 0;
  }
  FUZZ_CHECK(branch.root == root);
  hash::Hash running = leaves[std::size_t(index)];
  for (std::size_t level = 0; level < branch.path.size(); ++level) {
    common::Bytes pair;
    const bool running_is_left = ((std::uint64_t(index) >> level) & 1) == 0;
    const hash::Hash& left = running_is_left ? running : branch.path[level];
    const hash::Hash& right = running_is_left ? branch.path[level] : running;
    pair.insert(pair.end(), left.begin(), left.end());
    pair.insert(pair.end(), right.begin(), right.end());
    running = hash::hash256d(pair);
  }
  FUZZ_CHECK(running == root);
  return 0;
}
