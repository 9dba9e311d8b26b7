#include "tarvel/p2p/cmpct_pending.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/state/chain/chain_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;
using SteadyTime = common::Clock::SteadyTime;

Hash id(std::uint32_t n) {
  Hash hash{};
  hash[0] = std::uint8_t(n >> 8);
  hash[1] = std::uint8_t(n);
  return hash;
}

PendingCmpct pending(SteadyTime at, std::vector<Hash> missing = {id(9), id(3)}) {
  PendingCmpct record;
  record.header.fill(0x42);
  record.txids = missing;
  record.missing = {missing.begin(), missing.end()};
  record.created_at = record.last_req_at = at;
  return record;
}

TEST(CmpctPending, AssemblesHeaderCountAndTransactionsInIdOrder) {
  PendingCmpct record;
  record.header.fill(0x42);
  std::vector<wire::TxV1> txs;
  for (std::uint32_t tag = 0; tag < 253; ++tag) txs.push_back(chain::testing::coinbase_tx(1, tag, 5));
  for (const auto& tx : txs) {
    record.txids.push_back(tx.txid());
    record.txs.emplace(tx.txid(), tx);
  }
  const auto block = assemble_block(record);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->header, pow::HeaderV1::parse(record.header));
  EXPECT_EQ(block->txs, txs);
  // The block a peer would have sent whole: the header, the count (three bytes past 252), each
  // transaction with its witness.
  common::Bytes expected;
  expected.insert(expected.end(), record.header.begin(), record.header.end());
  expected.insert(expected.end(), {0xFD, 0xFD, 0x00});
  for (const auto& tx : txs) {
    const auto bytes = tx.serialize(true);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(block->serialize(), expected);

  std::swap(record.txids[0], record.txids[2]);
  record.txids.resize(3);
  EXPECT_EQ(assemble_block(record)->txs, (std::vector<wire::TxV1>{txs[2], txs[1], txs[0]}));
  record.txids.push_back(id(1));  // not at hand
  EXPECT_EQ(assemble_block(record), std::nullopt);
}

// Created at 0 and aged every second: asked again at 12 and 24 s (sorted ids), abandoned at 25 s.
// A record first aged after 30 s is abandoned at once.
TEST(CmpctPending, AgeingTimeline) {
  std::atomic<std::uint64_t> node_bytes{0};
  CmpctPendingSet set(node_bytes);
  const SteadyTime t0{};
  ASSERT_TRUE(set.put(id(1), pending(t0)).empty());
  std::vector<std::pair<int, std::string>> events;
  for (int t = 1; t <= 26; ++t) {
    const auto ageing = set.age(t0 + seconds(t));
    for (const auto& [block, missing] : ageing.reasked) {
      EXPECT_EQ(missing, (std::vector<Hash>{id(3), id(9)}));
      events.emplace_back(t, "reask");
    }
    events.insert(events.end(), ageing.abandoned.size(), {t, "abandon"});
  }
  EXPECT_EQ(events, (std::vector<std::pair<int, std::string>>{{12, "reask"}, {24, "reask"}, {25, "abandon"}}));

  ASSERT_TRUE(set.put(id(2), pending(t0)).empty());
  EXPECT_EQ(set.age(t0 + seconds(31)).abandoned, std::vector<Hash>{id(2)});
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(node_bytes.load(), 0u);
}

// 129 records: the earliest goes at the next pass, without a message.
TEST(CmpctPending, CountBoundEvictsTheOldestSilently) {
  std::atomic<std::uint64_t> node_bytes{0};
  CmpctPendingSet set(node_bytes);
  const SteadyTime t0{};
  for (std::uint32_t i = 0; i < 129; ++i) ASSERT_TRUE(set.put(id(i), pending(t0 + seconds(i == 0 ? 0 : 1))).empty());
  const auto ageing = set.age(t0 + seconds(2));
  EXPECT_TRUE(ageing.abandoned.empty());
  EXPECT_TRUE(ageing.reasked.empty());
  EXPECT_EQ(set.size(), 128u);
  EXPECT_EQ(set.find(id(0)), nullptr);
}

// Bytes are bounded per peer and per node: beyond, the oldest record is abandoned for the whole
// block; a set that ends gives its bytes back to the node.
TEST(CmpctPending, ByteBoundsAbandonTheOldest) {
  std::atomic<std::uint64_t> node_bytes{0};
  const SteadyTime t0{};
  const auto big = [&](std::uint32_t n, int at) {
    return pending(t0 + seconds(at), std::vector<Hash>(n, id(7)));  // 32 bytes per id
  };
  CmpctPendingSet peer(node_bytes);
  ASSERT_TRUE(peer.put(id(1), big(300'000, 0)).empty());  // 9.6 MB
  EXPECT_EQ(peer.put(id(2), big(300'000, 1)), std::vector<Hash>{id(1)});
  EXPECT_LE(peer.bytes(), kMaxCmpctBytesPerPeer);

  std::vector<std::unique_ptr<CmpctPendingSet>> peers;
  std::vector<Hash> abandoned;
  for (std::uint32_t p = 0; p < 30; ++p) {
    peers.push_back(std::make_unique<CmpctPendingSet>(node_bytes));
    auto dropped = peers.back()->put(id(100 + p), big(300'000, 2 + int(p)));
    abandoned.insert(abandoned.end(), dropped.begin(), dropped.end());
  }
  EXPECT_LE(node_bytes.load(), kMaxCmpctBytesPerNode);
  EXPECT_FALSE(abandoned.empty());
  peers.clear();
  EXPECT_EQ(node_bytes.load(), peer.bytes());
}

}  // namespace
}  // namespace tarvel::p2p
