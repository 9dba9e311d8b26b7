#include <gtest/gtest.h>

#include <thread>

#include "common/patience_test_support.h"
#include "tarvel/p2p/node_test_support.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using std::chrono::seconds;
using testing::concat;
using testing::NodeHarness;
using testing::past_the_chain;
using testing::run_scripted;

void enable_parallel_sync(Node& node, std::int64_t max_in_flight = syncmgr::kDefaultMaxInFlight) {
  node.settings().parallel_sync_enable = true;
  node.settings().watchdog_enable = true;
  node.settings().parallel_sync_max_in_flight = max_in_flight;
}

std::vector<Header80> headers_of(std::span<const wire::BlockV1> blocks) {
  std::vector<Header80> headers;
  for (const auto& block : blocks) headers.push_back(block.header.serialize());
  return headers;
}

// A peer the test hands to the scheduler itself, so that hashes go into flight on demand.
class ListeningPeer final : public syncmgr::Peer {
 public:
  std::string id() const override { return "test"; }
  void penalize_slow() override {}
  common::Status send_get_data_blocks(std::span<const Hash>) override { return {}; }
};

// The next "getdata" the node writes to `far`, skipping other frames; nullopt once the node has
// closed the connection.
std::optional<std::vector<InvVector>> next_getdata(Conn& far) {
  for (;;) {
    auto frame = read_frame_capped(far, 0);
    if (!frame) return std::nullopt;
    if (frame->command_text() == cmd::kGetData) return decode_inv(frame->payload).value();
  }
}

TEST(ParallelSync, RunsOnlyWithTheWatchdog) {
  struct Row {
    bool parallel;
    bool watchdog;
  };
  for (const Row row : {Row{true, false}, Row{false, true}, Row{false, false}, Row{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "parallel=" << row.parallel << " watchdog=" << row.watchdog);
    NodeHarness h;
    h.node().settings().parallel_sync_enable = row.parallel;
    h.node().settings().watchdog_enable = row.watchdog;
    EXPECT_EQ(h.node().parallel_sync_manager(), nullptr);
    ASSERT_TRUE(h.node().start());
    EXPECT_EQ(h.node().parallel_sync_manager() != nullptr, row.parallel && row.watchdog);
    h.node().stop();
  }
}

// Unknown blocks named by "inv" and "headers" go to the scheduler, not to the peer's own window; a
// received block leaves the flight.
TEST(ParallelSync, AnnouncementsFeedTheSchedulerAndBlocksLeaveTheFlight) {
  NodeHarness h(10);
  past_the_chain(h.clock);
  enable_parallel_sync(h.node());
  ASSERT_TRUE(h.node().start());
  std::vector<wire::BlockV1> blocks = h.chain_blocks;
  while (blocks.size() < 14) blocks.push_back(h.factory().child(blocks.back()));
  const auto hash = [&](std::size_t i) { return blocks[i].header.hash_le(); };

  const Bytes inv = encode_inv({{kInvBlock, hash(4)}, {kInvBlock, hash(10)}, {kInvBlock, hash(11)}});
  const Bytes headers = encode_headers(headers_of(std::span(blocks).subspan(9, 4)));  // 9 known, 10 .. 12 new
  const auto s = run_scripted(h.node(), concat({h.handshake(), h.frame(cmd::kInv, inv), h.frame(cmd::kHeaders, headers)}));
  EXPECT_TRUE(s.sent(cmd::kGetData).empty());
  syncmgr::Manager& manager = *h.node().parallel_sync_manager();
  EXPECT_EQ(manager.view().queue, (std::vector{hash(10), hash(11), hash(12)}));

  ListeningPeer peer;
  std::vector<syncmgr::Peer*> peers{&peer};
  manager.fill(peers);
  ASSERT_EQ(manager.view().in_flight.size(), 3u);
  (void)run_scripted(h.node(), concat({h.handshake(), h.frame(cmd::kBlock, blocks[10].serialize())}));
  EXPECT_EQ(h.chain().read()->head().value(), hash(10));
  const auto view = manager.view();
  EXPECT_FALSE(view.in_flight.contains(hash(10)));
  EXPECT_EQ(view.in_flight.size(), 2u);
  h.node().stop();
}

// The scheduler's task asks an outbound peer for an announced block; left unanswered past 30 s it
// costs the peer 2 points with "sync_timeout" as the cause, and an outbound peer that reaches 100
// is disconnected.
TEST(ParallelSync, SlowOutboundPeerIsChargedAndDroppedAtTheThreshold) {
  struct Row {
    std::int64_t earlier_points;
    bool dropped;
  };
  for (const Row row : {Row{0, false}, Row{98, true}}) {
    SCOPED_TRACE(row.earlier_points);
    NodeHarness h;
    enable_parallel_sync(h.node());
    ASSERT_TRUE(h.node().start());
    const std::string remote = "10.0.0.2:28444";
    auto pair = testing::socket_pair();
    auto policy = h.node().new_peer_policy();
    if (row.earlier_points > 0) (void)policy->add_ban(row.earlier_points);
    ASSERT_TRUE(h.node().register_peer(remote, pair.near, /*inbound=*/false, policy));
    const Hash wanted{0x42};
    h.node().parallel_sync_manager()->add_to_queue(std::span(&wanted, 1), remote);

    h.clock.wait_for_sleepers(4);  // peer maintenance, self-heal, the watchdog and the scheduler
    h.clock.advance(seconds(1));
    EXPECT_EQ(next_getdata(*pair.far), (std::vector<InvVector>{{kInvBlock, wanted}}));
    h.clock.wait_for_sleepers(4);
    h.clock.advance(seconds(31));
    // The same pass that expires the request asks again, once the peer has been charged.
    const auto again = next_getdata(*pair.far);
    EXPECT_EQ(again.has_value(), !row.dropped);

    const auto snapshot = h.node().peers_snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    const std::int64_t score = row.earlier_points + 2;
    EXPECT_EQ(snapshot[0].ban_score, score);
    EXPECT_EQ(snapshot[0].last_cmd, "sync_timeout");
    EXPECT_EQ(snapshot[0].last_ban_trigger, fmt::format("cmd=sync_timeout points=2 score={}", score));
    h.node().stop();
  }
}

// A pass of 64 block requests goes to the peer in one "getdata", and the peer that answers it in
// one burst is charged nothing: every block answers the node's own request, so no bucket refuses it
// (the "block" bucket would have taken eight and dropped the rest, to time out later against the
// peer) and every block is stored.
TEST(ParallelSync, APeerServingABurstOfRequestedBlocksIsNotCharged) {
  NodeHarness h;
  past_the_chain(h.clock);
  enable_parallel_sync(h.node());
  ASSERT_TRUE(h.node().start());
  std::vector<wire::BlockV1> blocks = h.chain_blocks;
  while (blocks.size() <= 64) blocks.push_back(h.factory().child(blocks.back()));
  auto pair = testing::socket_pair();
  std::jthread serve = testing::serve(h.node(), pair.near, /*inbound=*/false);
  ASSERT_EQ(read_frame_capped(*pair.far, 0).value().command_text(), cmd::kVersion);
  ASSERT_TRUE(pair.far->write(h.handshake()));
  h.events.wait_for("peer handshake ok");

  std::vector<Hash> wanted;
  for (std::size_t i = 1; i < blocks.size(); ++i) wanted.push_back(blocks[i].header.hash_le());
  h.node().parallel_sync_manager()->add_to_queue(wanted, pair.near->remote_address());
  h.clock.wait_for_sleepers(6);  // maintenance, self-heal, the watchdog, the scheduler, the timer, the poller
  h.clock.advance(seconds(1));
  const auto asked = next_getdata(*pair.far);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->size(), 64u);

  Bytes burst;
  for (std::size_t i = 1; i < blocks.size(); ++i) burst = concat({burst, h.frame(cmd::kBlock, blocks[i].serialize())});
  // A request of the peer's own after the burst: its answer comes once every block is handled.
  const Hash genesis = blocks[0].header.hash_le();
  burst = concat({burst, h.frame(cmd::kGetData, encode_inv({{kInvBlock, genesis}}))});
  ASSERT_TRUE(pair.far->write(burst));
  for (;;) {
    auto frame = read_frame_capped(*pair.far, 0);
    ASSERT_TRUE(frame);
    if (frame->command_text() == cmd::kBlock) break;
  }
  EXPECT_EQ(h.chain().read()->head().value(), blocks.back().header.hash_le());
  const auto snapshot = h.node().peers_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].ban_score, 0);
  EXPECT_TRUE(h.node().parallel_sync_manager()->view().in_flight.empty());
  h.node().stop();
  serve.join();
}

// A node one block long downloads twelve blocks from two peers over loopback through the
// scheduler, one request in flight at a time so that each block finds its parent stored.
TEST(ParallelSync, DownloadsFromTwoPeersOverLoopback) {
  NodeHarness a1(13), a2(13), b(1);
  ASSERT_EQ(a1.chain_blocks.back().header.hash_le(), a2.chain_blocks.back().header.hash_le());
  for (NodeHarness* n : {&a1, &a2, &b}) past_the_chain(n->clock);
  a1.listen = a2.listen = "127.0.0.1:0";
  ASSERT_TRUE(a1.node().start());
  ASSERT_TRUE(a2.node().start());
  enable_parallel_sync(b.node(), 1);
  ASSERT_TRUE(b.node().start());
  std::jthread link1 = testing::dial(b.node(), a1.node());
  std::jthread link2 = testing::dial(b.node(), a2.node());

  // Both peers answer the handshake's "getheaders" and "getblocks" with the twelve hashes.
  syncmgr::Manager& manager = *b.node().parallel_sync_manager();
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kPatience;
  while (manager.view().queue.size() < 12 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(manager.view().queue.size(), 12u);

  for (int height = 1; height <= 12; ++height) {
    // At rest: maintenance, self-heal, the watchdog, the scheduler, and each connection's timer and
    // header poller.
    b.clock.wait_for_sleepers(8);
    b.clock.advance(seconds(1));
    b.log.wait_for(fmt::format("Synced new block: height={},", height));
  }
  // (A peer's announcement that crosses a block being stored may queue that block once more; it is
  // asked for again and refused as known, so nothing is said here about what is left queued.)
  EXPECT_EQ(b.chain().read()->head().value(), a1.chain_blocks.back().header.hash_le());
  b.node().stop();
  link1.join();
  link2.join();
  a1.node().stop();
  a2.node().stop();
}

}  // namespace
}  // namespace tarvel::p2p
