#include "tarvel/p2p/block_offers.h"

#include <gtest/gtest.h>

#include <ranges>
#include <vector>

namespace tarvel::p2p {
namespace {

Hash block(std::uint32_t n) {
  Hash hash{};
  hash[0] = std::uint8_t(n);
  hash[1] = std::uint8_t(n >> 8);
  hash[31] = 0xB0;
  return hash;
}

// A request for the whole block `n`.
std::vector<InvVector> whole(std::uint32_t n) { return {{kInvBlock, block(n)}}; }

std::vector<Hash> blocks(std::uint32_t first, std::uint32_t count) {
  const auto range = std::views::iota(first, first + count) | std::views::transform(block);
  return {range.begin(), range.end()};
}

// A request is invited when it names only blocks offered and not yet asked for; it takes them,
// and a request that is not invited takes nothing.
TEST(BlockOffers, EachOfferInvitesOneRequestOfOfferedBlocks) {
  BlockOffers offers;
  offers.offer(blocks(1, 3));
  const struct {
    const char* name;
    std::vector<InvVector> items;
    bool invited;
  } rows[] = {
      {"nothing asked for", {}, false},
      {"a block not offered beside one offered", {{kInvBlock, block(1)}, {kInvBlock, block(9)}}, false},
      {"an offered hash asked for as a transaction", {{kInvTx, block(1)}}, false},
      {"whole and compact blocks offered", {{kInvBlock, block(1)}, {kInvCmpctBlock, block(2)}}, true},
      {"asked for again", whole(1), false},
      {"left by the requests refused", whole(3), true},
  };
  for (const auto& row : rows) EXPECT_EQ(offers.take_invited(row.items), row.invited) << row.name;

  offers.sent_compact(block(7));
  EXPECT_FALSE(offers.take_invited_block_txn(block(8)));
  EXPECT_TRUE(offers.take_invited_block_txn(block(7)));
  EXPECT_FALSE(offers.take_invited_block_txn(block(7))) << "asked about once";
}

// The last 2,000 blocks offered are kept, offering again counting as the latest; the last 256
// compact blocks sent.
TEST(BlockOffers, AreBounded) {
  BlockOffers offers;
  offers.offer(blocks(0, 2));
  offers.offer(blocks(1'000, kMaxOfferedBlocks - 2));
  offers.offer(blocks(0, 1));  // again: now the latest
  offers.offer(blocks(5'000, 1));
  EXPECT_FALSE(offers.take_invited(whole(1))) << "the oldest offer is forgotten";
  EXPECT_TRUE(offers.take_invited(whole(0)));
  EXPECT_TRUE(offers.take_invited(whole(1'000)));

  for (std::uint32_t n = 0; n <= kMaxCompactSent; ++n) offers.sent_compact(block(n));
  EXPECT_FALSE(offers.take_invited_block_txn(block(0)));
  EXPECT_TRUE(offers.take_invited_block_txn(block(1)));
}

}  // namespace
}  // namespace tarvel::p2p
