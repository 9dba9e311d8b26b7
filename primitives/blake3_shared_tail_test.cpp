#include "primitives/blake3_shared_tail.h"

#include <gtest/gtest.h>

#include <vector>

#include "primitives/blake3.h"

namespace primitives {
namespace {

// Every tree shape from two chunks to past a 32-chunk subtree, ends inside and on block and chunk
// edges, and batches that fill the wide kernel and leave a remainder for the portable one.
TEST(Blake3SharedTail, EqualsThePlainHashOfEachWholeMessage) {
  for (std::size_t tail_size : {1, 63, 64, 65, 1023, 1024, 1025, 2048, 3000, 7169, 9513, 16384, 33000}) {
    common::Bytes tail(tail_size);
    for (std::size_t i = 0; i < tail_size; ++i) tail[i] = std::uint8_t(i * 7 + tail_size);
    const Blake3SharedTail shared(tail);
    constexpr std::size_t kMessages = 11;
    common::Bytes heads(kMessages * Blake3SharedTail::kHeadSize);
    for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = std::uint8_t(i * 13 + i / 1024);
    std::vector<std::array<std::uint8_t, 32>> hashes(kMessages);
    shared.hash(heads, hashes);
    for (std::size_t m = 0; m < kMessages; ++m) {
      common::Bytes message(heads.begin() + m * 1024, heads.begin() + (m + 1) * 1024);
      message.insert(message.end(), tail.begin(), tail.end());
      EXPECT_EQ(hashes[m], blake3(message)) << "tail " << tail_size << ", message " << m;
    }
  }
}

}  // namespace
}  // namespace primitives
