#include "primitives/blake3_shared_tail.h"

#include <gtest/gtest.h>

#include <vector>

#include "primitives/blake3.h"

namespace primitives {
namespace {

// Every tree shape from two chunks to past a 32-chunk subtree, tails that end inside and on block
// and chunk edges, shared prefixes of none, one and fifteen blocks, and a count of messages that
// fills the wide kernel, spans two batches and leaves a remainder for the portable kernel.
TEST(Blake3SharedTail, EqualsThePlainHashOfEachWholeMessage) {
  for (std::size_t prefix_size : {0, 64, 960}) {
    common::Bytes prefix(prefix_size);
    for (std::size_t i = 0; i < prefix_size; ++i) prefix[i] = std::uint8_t(i * 3 + 1);
    for (std::size_t tail_size : {1, 63, 64, 65, 1023, 1024, 1025, 2048, 3000, 7169, 9513, 16384, 33000}) {
      common::Bytes tail(tail_size);
      for (std::size_t i = 0; i < tail_size; ++i) tail[i] = std::uint8_t(i * 7 + tail_size);
      const Blake3SharedTail shared(prefix, tail);
      const std::size_t h = shared.head_size();
      ASSERT_EQ(h, 1024 - prefix_size);
      constexpr std::size_t kMessages = 75;
      common::Bytes heads(kMessages * h);
      for (std::size_t i = 0; i < heads.size(); ++i) heads[i] = std::uint8_t(i * 13 + i / h);
      std::vector<std::array<std::uint8_t, 32>> hashes(kMessages);
      shared.hash(heads, hashes);
      for (std::size_t m = 0; m < kMessages; ++m) {
        common::Bytes message = prefix;
        message.insert(message.end(), heads.begin() + m * h, heads.begin() + (m + 1) * h);
        message.insert(message.end(), tail.begin(), tail.end());
        ASSERT_EQ(hashes[m], blake3(message)) << "prefix " << prefix_size << ", tail " << tail_size << ", message " << m;
      }
    }
  }
}

}  // namespace
}  // namespace primitives
