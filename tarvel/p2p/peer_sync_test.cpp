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

std::vector<InvVector> blocks(std::uint32_t first, std::uint32_t count) {
  std::vector<InvVector> items;
  for (std::uint32_t i = first; i < first + count; ++i) items.push_back(block(i));
  return items;
}

// The window refills in queue order once half of it is free, or once the whole queue fits: a long
// download asks for 32 blocks at a time, and a short tail goes out at once.
TEST(PeerSync, WindowRefillsByHalvesInQueueOrder) {
  PeerSync sync;
  for (const InvVector& item : blocks(0, 100)) ASSERT_TRUE(sync.enqueue(item));
  ASSERT_EQ(sync.take_window(), blocks(0, 64));
  for (std::uint32_t i = 0; i < 31; ++i) {
    sync.received(block(i).hash);
    EXPECT_TRUE(sync.take_window().empty()) << "room for " << i + 1;
  }
  sync.received(block(31).hash);
  EXPECT_EQ(sync.take_window(), blocks(64, 32));
  EXPECT_TRUE(sync.take_window().empty()) << "a full window moves nothing";
  for (std::uint32_t i = 32; i < 35; ++i) sync.received(block(i).hash);
  EXPECT_TRUE(sync.take_window().empty()) << "room for 3, 4 queued";
  sync.received(block(35).hash);
  EXPECT_EQ(sync.take_window(), blocks(96, 4)) << "the whole queue fits";
  ASSERT_TRUE(sync.enqueue(block(500)));
  sync.received(block(36).hash);
  EXPECT_EQ(sync.take_window(), std::vector<InvVector>{block(500)});
  EXPECT_EQ(sync.view().queued, 0u);
}

// Every request of a block, in the window or outside it, awaits one block answer and one ring
// payload; each answer is taken once, so a block asked for twice is answered twice. Asking again
// counts as the latest request, and the requests of the last 1,024 blocks asked for are remembered.
TEST(PeerSync, AwaitedAnswersAreTakenOncePerRequestAndBounded) {
  PeerSync sync;
  ASSERT_TRUE(sync.enqueue(block(1)));
  ASSERT_EQ(sync.take_window().size(), 1u);
  sync.await_block(block(2).hash);
  for (std::uint32_t n : {1, 2}) {
    EXPECT_TRUE(sync.take_awaited_block(block(n).hash)) << n;
    EXPECT_FALSE(sync.take_awaited_block(block(n).hash)) << n;
    EXPECT_TRUE(sync.take_awaited_payload(block(n).hash)) << n;
    EXPECT_FALSE(sync.take_awaited_payload(block(n).hash)) << n;
  }
  EXPECT_FALSE(sync.take_awaited_block(block(3).hash)) << "never asked for";
  sync.await_block(block(2).hash);
  sync.await_block(block(2).hash);
  for (int answer = 0; answer < 2; ++answer) {
    EXPECT_TRUE(sync.take_awaited_block(block(2).hash)) << answer;
    EXPECT_TRUE(sync.take_awaited_payload(block(2).hash)) << answer;
  }
  EXPECT_FALSE(sync.take_awaited_payload(block(2).hash)) << "two requests, two answers";

  PeerSync bounded;
  bounded.await_block(block(0).hash);
  bounded.await_block(block(1).hash);
  for (std::uint32_t i = 2; i < kMaxAwaited; ++i) bounded.await_block(block(1'000 + i).hash);
  bounded.await_block(block(0).hash);  // again: now the latest
  bounded.await_block(block(5'000).hash);
  EXPECT_FALSE(bounded.take_awaited_payload(block(1).hash)) << "the oldest request is forgotten";
  EXPECT_TRUE(bounded.take_awaited_payload(block(0).hash));
  EXPECT_TRUE(bounded.take_awaited_payload(block(1'002).hash));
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
  env.interfaces = [] { return common::Result<std::vector<common::net::IpAddress>>(std::vector<common::net::IpAddress>{}); };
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
