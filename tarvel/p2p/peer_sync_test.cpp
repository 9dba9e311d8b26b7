#include "tarvel/p2p/peer_sync.h"

#include <gtest/gtest.h>

#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/node_test_support.h"

namespace tarvel::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

InvVector block(std::uint32_t n) {
  Hash hash{};
  hash[0] = std::uint8_t(n);
  hash[1] = std::uint8_t(n >> 8);
  hash[2] = std::uint8_t(n >> 16);
  return {kInvBlock, hash};
}

TEST(PeerSync, WindowTakesWhatFitsInQueueOrder) {
  PeerSync sync;
  for (std::uint32_t i = 0; i < 60; ++i) ASSERT_TRUE(sync.enqueue(block(i)));
  ASSERT_EQ(sync.take_window().size(), 60u);
  for (std::uint32_t i = 100; i < 110; ++i) ASSERT_TRUE(sync.enqueue(block(i)));
  const auto next = sync.take_window();
  EXPECT_EQ(next, (std::vector<InvVector>{block(100), block(101), block(102), block(103)}));
  EXPECT_EQ(sync.view().queued, 6u);
  EXPECT_TRUE(sync.take_window().empty()) << "a full window moves nothing";
  sync.received(block(0).hash);
  EXPECT_EQ(sync.take_window(), std::vector<InvVector>{block(104)});
}

// The queue holds each hash once, none in flight, and at most 2,000 items.
TEST(PeerSync, QueueDeduplicatesAndIsBounded) {
  PeerSync sync;
  ASSERT_TRUE(sync.enqueue(block(1)));
  EXPECT_FALSE(sync.enqueue(block(1)));
  EXPECT_FALSE(sync.enqueue({kInvCmpctBlock, block(1).hash})) << "the hash, whatever its type";
  ASSERT_EQ(sync.take_window().size(), 1u);
  EXPECT_FALSE(sync.enqueue(block(1))) << "in flight";
  for (std::uint32_t i = 2; i < 2 + kMaxIbdQueue; ++i) ASSERT_TRUE(sync.enqueue(block(i)));
  EXPECT_FALSE(sync.enqueue(block(5'000)));
  EXPECT_EQ(sync.view().queued, kMaxIbdQueue);
}

// getblocks at most every 750 ms; a wish that is throttled still moves the last kick.
TEST(PeerSync, GetBlocksThrottleAndStall) {
  common::FakeClock clock;
  PeerSync sync;
  const auto t0 = clock.steady_now();
  ASSERT_TRUE(sync.want_getblocks(t0));
  sync.sent_getblocks(t0);
  EXPECT_FALSE(sync.want_getblocks(t0 + milliseconds(100)));
  EXPECT_EQ(sync.view().last_kick, t0 + milliseconds(100));
  EXPECT_EQ(sync.view().last_getblocks, t0);
  EXPECT_TRUE(sync.want_getblocks(t0 + milliseconds(750)));

  EXPECT_FALSE(sync.stalled(t0 + seconds(3)));
  EXPECT_TRUE(sync.stalled(t0 + seconds(3) + milliseconds(1)));
  sync.note_inv_page(500);
  EXPECT_FALSE(sync.stalled(t0 + seconds(10))) << "the page came";
  EXPECT_EQ(sync.view().last_page_len, 500u);
}

// After a short page fully fetched: the download ends once caught up, else asks again; a full
// page always asks again; an empty page ends at once.
TEST(PeerSync, NextPage) {
  const auto run = [](std::size_t page, bool caught_up) {
    PeerSync sync;
    sync.sent_getblocks({});
    sync.note_inv_page(page);
    if (page == 0) return std::pair{PeerSync::Next::nothing, sync.view().active};
    (void)sync.enqueue(block(1));
    (void)sync.take_window();
    sync.received(block(1).hash);
    const auto next = sync.after_block([&] { return caught_up; });
    return std::pair{next, sync.view().active};
  };
  EXPECT_EQ(run(10, true), (std::pair{PeerSync::Next::end, false}));
  EXPECT_EQ(run(10, false), (std::pair{PeerSync::Next::ask, true}));
  EXPECT_EQ(run(500, true), (std::pair{PeerSync::Next::ask, true}));
  EXPECT_EQ(run(0, false), (std::pair{PeerSync::Next::nothing, false}));
}

TEST(PeerSync, ColdStartResend) {
  common::FakeClock clock;
  const auto t0 = clock.steady_now();
  PeerSync sync;
  ASSERT_TRUE(sync.want_getblocks(t0));
  sync.sent_getblocks(t0);
  sync.set_handshake_at(t0);
  EXPECT_FALSE(sync.cold_start_due(t0 + seconds(5)));
  EXPECT_TRUE(sync.cold_start_due(t0 + seconds(6)));
  sync.note_inv_page(3);
  EXPECT_FALSE(sync.cold_start_due(t0 + seconds(60))) << "inventory came";
}

TEST(SyncState, SnapshotRateAndBar) {
  testing::NodeHarness h(151);
  Node& node = h.node();
  EXPECT_EQ(node.sync_snapshot().state, "syncing") << "no remote tip yet";
  node.note_remote_tip(200);
  const SyncStatus status = node.sync_snapshot();
  EXPECT_EQ(status.local_height, 150);
  EXPECT_EQ(status.state, "syncing");
  EXPECT_DOUBLE_EQ(status.progress, 0.75);
  node.note_remote_tip(100);
  EXPECT_EQ(node.sync_snapshot().remote_tip, 200) << "only grows";

  node.note_synced_block(10);
  h.clock.advance(seconds(2));
  node.note_synced_block(11);
  EXPECT_DOUBLE_EQ(node.sync_snapshot().blocks_per_sec, 0.5);
  h.clock.advance(seconds(1));
  node.note_synced_block(12);
  EXPECT_DOUBLE_EQ(node.sync_snapshot().blocks_per_sec, 0.6);
  EXPECT_EQ(node.sync_snapshot().last_block_at, h.clock.now());

  node.note_remote_tip(150);
  testing::NodeHarness ahead(251);
  ahead.node().note_remote_tip(200);
  EXPECT_EQ(ahead.node().sync_snapshot().state, "synced");
  EXPECT_EQ(ahead.node().sync_snapshot().progress, 1.0);

  struct Row {
    double progress;
    std::string bar;
  };
  for (const Row& row : {Row{0.49, "##########----------"}, Row{0.03, "#-------------------"},
                         Row{0.02, "--------------------"}, Row{1.0, "####################"},
                         Row{0.0, "--------------------"}}) {
    EXPECT_EQ(sync_bar(row.progress), row.bar) << row.progress;
  }
}

TEST(SyncState, WithoutAChainOrAHead) {
  common::FakeClock clock;
  params::ChainParams params = *params::active(params::empty_env());
  NodeEnv env;
  env.clock = &clock;
  env.events = [](std::string_view) {};
  env.interfaces = [] { return common::Result<std::vector<IpAddress>>(std::vector<IpAddress>{}); };
  Node node(params, {}, "", "", 8, {}, env);
  EXPECT_EQ(node.sync_snapshot(), SyncStatus{});

  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path(), "filekv");
  params::ChainParams easy = chain::testing::easy_params();
  auto empty = chain::Chain::open(db, easy).value();
  Node fresh(easy, NodeServices{.chain = empty.get()}, "", "", 8, {}, env);
  const SyncStatus status = fresh.sync_snapshot();
  EXPECT_EQ(status.state, "starting");
  EXPECT_EQ(status.local_height, -1);
  EXPECT_EQ(status.progress, 0);
}

// The poller of an inbound peer: getheaders every 15 s, the sync line every 30 s, no getblocks.
TEST(SyncState, HeaderPollerTicks) {
  testing::NodeHarness h(3);
  auto pair = testing::socket_pair();
  std::thread serve([&] { h.node().handle_conn(pair.near, true); });
  ASSERT_TRUE(pair.far->write(h.handshake()));
  const auto next = [&] { return std::string(read_frame_capped(*pair.far, 0).value().command_text()); };
  EXPECT_EQ(next(), "version");
  EXPECT_EQ(next(), "verack");
  EXPECT_EQ(next(), "getheaders");
  h.clock.wait_for_sleepers(2);
  h.clock.advance(seconds(15));
  EXPECT_EQ(next(), "getheaders");
  h.clock.wait_for_sleepers(2);
  h.clock.advance(seconds(15));
  EXPECT_EQ(next(), "getheaders");
  EXPECT_EQ(h.log.wait_for("[Sync] "), h.log.with("[Sync] ").at(0));
  EXPECT_NE(h.log.with("[Sync] ").at(0).find("[Sync] syncing [--------------------] 0.00% (2/0) bps=0.00 peer=127.0.0.1:"),
            std::string::npos);
  pair.far->close();
  serve.join();
}

}  // namespace
}  // namespace tarvel::p2p
