/*
 * Checks the digest wrappers against fixed hex values, then uses sha256 as the reference for the
 * incremental hasher and sha256d as the reference for the midstate shortcut. The move tests depend
 * on Sha256 rebuilding its state lazily, so a source is reused after being moved from.
 */
#include "primitives/digest.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "primitives/sha256_midstate.h"

namespace primitives {
namespace {

using common::as_bytes;
using common::to_hex;

TEST(Digest, PublishedValues) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256d(as_bytes(""))), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  EXPECT_EQ(to_hex(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(ripemd160(as_bytes("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  Sha256 incremental;
  // Splitting "abc" over two chained calls shows that chunk boundaries do not affect the digest.
  incremental.update(as_bytes("a")).update(as_bytes("bc"));
  EXPECT_EQ(incremental.finish(), sha256(as_bytes("abc")));
}

TEST(Sha256, MovedFromObjectStartsAFreshHash) {
  Sha256 source;
  source.update(as_bytes("ab"));
  Sha256 constructed(std::move(source));
  constructed.update(as_bytes("c"));
  EXPECT_EQ(constructed.finish(), sha256(as_bytes("abc")));
  // The move left state_ null, so finish() first creates a new context and hashes zero bytes; the
  // "ab" went with the move.
  EXPECT_EQ(source.finish(), sha256(as_bytes("")));  // NOLINT(bugprone-use-after-move): the contract under test

  Sha256 assigned;
  assigned.update(as_bytes("discarded"));
  Sha256 other;
  other.update(as_bytes("xy"));
  assigned = std::move(other);
  // Assignment drops the target's old context, so "discarded" must leave no trace in the result.
  EXPECT_EQ(assigned.finish(), sha256(as_bytes("xy")));
  other.update(as_bytes("z"));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(other.finish(), sha256(as_bytes("z")));
}

TEST(Sha256dMidstate, MatchesTheWholeMessageHash) {
  // Tails of the lengths that matter: none, a header's 16 bytes, and one crossing a block.
  std::array<std::uint8_t, 64 + 80> message{};
  // Since 7 is odd, the 144 bytes are all distinct modulo 256, so a skipped or swapped byte
  // changes the message.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = std::uint8_t(i * 7 + 1);
  const Sha256dMidstate midstate(std::span<const std::uint8_t, 64>(message.data(), 64));
  for (std::size_t tail : {0u, 16u, 80u}) {
    const common::ByteSpan whole(message.data(), 64 + tail);
    EXPECT_EQ(midstate.sha256d_with_tail(whole.subspan(64)), sha256d(whole)) << "tail " << tail;
  }
}

}  // namespace
}  // namespace primitives
