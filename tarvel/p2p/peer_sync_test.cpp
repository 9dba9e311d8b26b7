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

// Header answers come back in the order of their requests, each with the locator height its request
// was sent with; an answer with no request waiting has none, and beyond the bound a request is not
// recorded, so later answers are matched to the earlier requests, never to a later one.
TEST(PeerSync, HeaderAnswersMatchTheirRequestsInOrder) {
  PeerSync sync;
  EXPECT_EQ(sync.headers_answered(), std::nullopt) << "nothing asked";
  sync.sent_getheaders(3);
  sync.sent_getheaders(5);
  sync.reset();
  EXPECT_EQ(sync.headers_answered(), 3);
  EXPECT_EQ(sync.headers_answered(), 5);
  EXPECT_EQ(sync.headers_answered(), std::nullopt);

  for (std::int64_t height = 0; height < std::int64_t(kMaxAwaitedHeaders) + 5; ++height) sync.sent_getheaders(height);
  for (std::int64_t height = 0; height < std::int64_t(kMaxAwaitedHeaders); ++height) {
    EXPECT_EQ(sync.headers_answered(), height);
  }
  EXPECT_EQ(sync.headers_answered(), std::nullopt);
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
  std::jthread serve = testing::serve(h.node(), pair.near, /*inbound=*/true);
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

// Two nodes on one chain, three blocks long: the dialling node's first "headers" answer holds no
// header, which shows its peer has nothing past its tip, and from then on it reads as synced with
// the remote tip at its own height, in its snapshot and in its "[Sync]" line.
TEST(SyncState, ANodeAtItsPeersTipReadsSyncedAfterItsFirstEmptyHeadersAnswer) {
  testing::NodeHarness a(4);
  testing::NodeHarness b(4);
  ASSERT_EQ(a.chain_blocks.back().header.hash_le(), b.chain_blocks.back().header.hash_le());
  a.listen = "127.0.0.1:0";
  ASSERT_TRUE(a.node().start());
  auto watched = std::make_shared<testing::WatchedConn>(dial_tcp(*a.node().listen_address(), seconds(5)).value());
  std::jthread link = testing::serve(b.node(), watched, /*inbound=*/false);

  watched->wait_handled(cmd::kHeaders);
  const SyncStatus status = b.node().sync_snapshot();
  EXPECT_EQ(status.state, "synced");
  EXPECT_EQ(status.progress, 1.0);
  EXPECT_EQ(status.local_height, 3);
  EXPECT_EQ(status.remote_tip, 3);

  b.clock.wait_for_sleepers(2);  // the connection's timer and its header poller
  b.clock.advance(seconds(30));
  EXPECT_NE(
      b.log.wait_for("[Sync] ").find("[Sync] synced [####################] 100.00% (3/3) bps=0.00 peer=127.0.0.1:"),
      std::string::npos);
  b.node().stop();
  link.join();
  a.node().stop();
}

// A peer with a longer chain: held right after its first "headers" answer, the node reads syncing
// with its figure (4 of 19); let go, it fetches the rest and reads synced.
TEST(SyncState, APeerWithALongerChainShowsSyncingWithItsFigureUntilCaughtUp) {
  testing::NodeHarness a(20);
  testing::NodeHarness b(5);
  testing::past_the_chain(a.clock);
  testing::past_the_chain(b.clock);
  a.listen = "127.0.0.1:0";
  ASSERT_TRUE(a.node().start());
  auto watched = std::make_shared<testing::WatchedConn>(dial_tcp(*a.node().listen_address(), seconds(5)).value());
  watched->hold_after(cmd::kHeaders);
  std::jthread link = testing::serve(b.node(), watched, /*inbound=*/false);

  watched->wait_handled(cmd::kHeaders);
  SyncStatus status = b.node().sync_snapshot();
  EXPECT_EQ(status.state, "syncing");
  EXPECT_EQ(status.local_height, 4);
  EXPECT_EQ(status.remote_tip, 19);
  EXPECT_DOUBLE_EQ(status.progress, 4.0 / 19.0);

  watched->release();
  (void)b.log.wait_for("Synced new block: height=19,");
  status = b.node().sync_snapshot();
  EXPECT_EQ(status.state, "synced");
  EXPECT_EQ(status.progress, 1.0);
  EXPECT_EQ(status.remote_tip, 19);
  b.node().stop();
  link.join();
  a.node().stop();
}

// A peer that has not answered the node's "getheaders" leaves it syncing at 0, whatever else it
// answers (here the empty page of its "getblocks"); its empty "headers" answer then makes it synced.
TEST(SyncState, APeerThatHasNotAnsweredHeadersLeavesTheNodeSyncingAtZero) {
  testing::NodeHarness h(3);
  auto pair = testing::socket_pair();
  auto watched = std::make_shared<testing::WatchedConn>(pair.near);
  std::jthread serve = testing::serve(h.node(), watched, /*inbound=*/false);
  ASSERT_TRUE(pair.far->write(h.handshake()));
  std::vector<std::string> sent;
  while (sent.empty() || sent.back() != cmd::kGetBlocks) {
    sent.emplace_back(read_frame_capped(*pair.far, 0).value().command_text());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"version", "verack", "getheaders", "getblocks"}));

  ASSERT_TRUE(pair.far->write(h.frame(cmd::kInv, encode_inv({}))));
  watched->wait_handled(cmd::kInv);
  SyncStatus status = h.node().sync_snapshot();
  EXPECT_EQ(status.state, "syncing");
  EXPECT_EQ(status.progress, 0);
  EXPECT_EQ(status.remote_tip, 0);

  ASSERT_TRUE(pair.far->write(h.frame(cmd::kHeaders, encode_headers({}))));
  watched->wait_handled(cmd::kHeaders);
  status = h.node().sync_snapshot();
  EXPECT_EQ(status.state, "synced");
  EXPECT_EQ(status.remote_tip, 2);
  pair.far->close();
  serve.join();
}

// A peer answering the node's "getheaders" requests in turn, from the far end of a socket pair: the
// node under test serves the near end as an inbound peer, whose header poller asks every 15 s.
class HeadersPeer {
 public:
  explicit HeadersPeer(testing::NodeHarness& node) : node_(node) {
    EXPECT_TRUE(pair_.far->write(node_.handshake()));
    next_request();
  }

  // Reads what the node sends until its next "getheaders".
  void next_request() {
    while (read_frame_capped(*pair_.far, 0).value().command_text() != cmd::kGetHeaders) {
    }
  }
  // The poller's next tick, and the request it sends.
  void poll() {
    node_.clock.wait_for_sleepers(2);  // the connection's timer and its header poller
    node_.clock.advance(seconds(15));
    next_request();
  }
  // Answers the oldest unanswered request with `headers`, and waits until the node handled it.
  void answer(const std::vector<Header80>& headers) {
    ASSERT_TRUE(pair_.far->write(node_.frame(cmd::kHeaders, encode_headers(headers))));
    watched_->wait_handled(cmd::kHeaders, ++answers_);
  }

 private:
  testing::NodeHarness& node_;
  testing::SocketPair pair_ = testing::socket_pair();
  std::shared_ptr<testing::WatchedConn> watched_ = std::make_shared<testing::WatchedConn>(pair_.near);
  std::jthread serve_ = testing::serve(node_.node(), watched_, /*inbound=*/true);  // ended by closing watched_
  std::size_t answers_ = 0;
};

// Every "headers" answer takes the request it answers, whether it holds headers or none: after
// three answers with headers, while the node's own chain grew, the empty fourth answer is the
// answer to the last request, sent at the node's height then, which the remote tip takes.
TEST(SyncState, AnEmptyAnswerAfterAnswersWithHeadersTakesTheHeightOfTheLastRequest) {
  testing::NodeHarness h(3);
  const Header80 known = h.chain_blocks[1].header.serialize();
  HeadersPeer peer(h);  // the first request went out at height 2
  for (int grown = 0; grown < 3; ++grown) {
    peer.answer({known});
    const wire::BlockV1 next = h.factory().child(h.chain_blocks.back());
    ASSERT_TRUE(h.chain().store_block(next));
    h.chain_blocks.push_back(next);
    peer.poll();
  }
  EXPECT_EQ(h.node().sync_snapshot().remote_tip, 1) << "the answers with headers showed block 1 only";
  peer.answer({});
  const SyncStatus status = h.node().sync_snapshot();
  EXPECT_EQ(status.remote_tip, 5);
  EXPECT_EQ(status.state, "synced");
}

// A peer whose queue held both of the node's "getheaders" (sent at the handshake and at the next
// poll, each from height 5) keeps only the newer and answers it with no header, after the node's tip
// dropped to 2 (a rewind stored straight into its chain): the node pairs that answer with its first
// request, and the remote tip rises at most to the node's own height, not past every chain it and
// its peer hold, so the node does not read as behind.
TEST(UnpairedHeaders, AnEmptyAnswerRaisesTheRemoteTipAtMostToTheOwnHeight) {
  testing::NodeHarness h(3);
  while (h.chain_blocks.size() < 6) {  // stored as blocks, so that the chain can take them back
    h.chain_blocks.push_back(h.factory().child(h.chain_blocks.back()));
    ASSERT_TRUE(h.chain().store_block(h.chain_blocks.back()));
  }
  HeadersPeer peer(h);  // the first request went out at height 5
  peer.poll();          // and the second
  ASSERT_TRUE(h.chain().rewind_to_height(2, /*purge=*/false));
  peer.answer({});
  const SyncStatus status = h.node().sync_snapshot();
  EXPECT_EQ(status.local_height, 2);
  EXPECT_LE(status.remote_tip, status.local_height);
  EXPECT_EQ(status.state, "synced");
}

// An answer whose first header names a parent this node does not know shows nothing of how far the
// peer's chain reaches: the node stays syncing at 0, not synced at its own height.
TEST(SyncState, AnAnswerThatDoesNotConnectLeavesTheNodeSyncingAtZero) {
  testing::NodeHarness h(3);
  wire::BlockV1 stranger = h.factory().child(h.chain_blocks.back());
  stranger.header.prev_hash = Hash{0xAB, 0xCD};
  HeadersPeer peer(h);
  peer.answer({stranger.header.serialize()});
  const SyncStatus status = h.node().sync_snapshot();
  EXPECT_EQ(status.state, "syncing");
  EXPECT_EQ(status.progress, 0);
  EXPECT_EQ(status.remote_tip, 0);
}

}  // namespace
}  // namespace tarvel::p2p
