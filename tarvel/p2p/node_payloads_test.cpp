// Ring payloads a node holds blocks without: asked for after the frame that could have brought
// them, paced per peer, answered as requests, and applied in chain order once they come, over real
// connections on 127.0.0.1.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/hex.h"
#include "common/patience_test_support.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::p2p {
namespace {

using chain::testing::RingBlock;
using chain::testing::RingBlockFactory;
using common::Bytes;
using std::chrono::seconds;
using testing::concat;
using testing::getdata_items;
using testing::PayloadNode;
using testing::run_scripted;

constexpr std::string_view kReplay = "[MurokNative][PayloadSync] requesting block replay";

// The frames `conn` receives up to the first of `command` (read whole, kept in order). A frame that
// never comes ends the connection after kPatience, failing the test instead of hanging it.
std::vector<Frame> frames_until(Conn& conn, std::string_view command) {
  std::jthread give_up([&conn](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    (void)woken.wait_for(lock, stop, common::testing::kPatience, [] { return false; });
    if (!stop.stop_requested()) conn.close();
  });
  std::vector<Frame> frames;
  for (;;) {
    auto frame = read_frame_capped(conn, 0);
    if (!frame) {
      ADD_FAILURE() << "connection ended before " << command;
      return frames;
    }
    frames.push_back(std::move(*frame));
    if (frames.back().command_text() == command) return frames;
  }
}

// A chain of payload blocks on genesis, stored with their payloads, and the next block.
struct PayloadChain {
  PayloadChain() : factory(chain::testing::easy_params()), node(factory.blocks().params()) {
    const wire::BlockV1 genesis = factory.genesis();
    EXPECT_TRUE((*node.chain)->store_block(genesis));
    for (const RingBlock& made : factory.mint_chain(genesis, 2)) {
      EXPECT_TRUE(chain::testing::accept(**node.chain, node.db, made));
      last = made.block;
    }
    next = factory.child(last);
  }
  Bytes block_frame(const RingBlock& made) const { return node.frame(cmd::kBlock, made.block.serialize()); }
  Bytes payload_frame(const RingBlock& made) const {
    return node.frame(cmd::kBlockMurokNative,
                      encode_murok_native_block_sidecar(made.block.header.hash_le(), made.payload));
  }
  // A request of the peer's own, which the node answers with a "block" frame.
  Bytes probe() const { return node.frame(cmd::kGetData, encode_inv({{kInvBlock, last.header.hash_le()}})); }

  RingBlockFactory factory;
  PayloadNode node;
  wire::BlockV1 last;
  RingBlock next;
};

// A block whose payload follows it in the same answer costs one transfer: nothing is asked again.
// One followed by another frame is asked for once, from its sender, with the reason the log names.
TEST(MissingPayload, IsAskedForOnlyOnceTheFrameAfterItsBlockCameWithoutIt) {
  for (const bool payload_follows : {true, false}) {
    SCOPED_TRACE(payload_follows ? "payload follows" : "another frame follows");
    PayloadChain c;
    const Hash hash = c.next.block.header.hash_le();
    const auto s = run_scripted(*c.node.node, concat({c.node.handshake(), c.block_frame(c.next),
                                                      payload_follows ? c.payload_frame(c.next) : c.probe()}));
    EXPECT_EQ(c.node.applied(hash), payload_follows);
    const auto replays = c.node.log.with(kReplay);
    if (payload_follows) {
      EXPECT_TRUE(replays.empty());
      EXPECT_EQ(getdata_items(s.sent()), std::vector<InvVector>{});
      continue;
    }
    ASSERT_EQ(replays.size(), 1u);
    EXPECT_NE(replays[0].find(
                  "peer=" + std::string(testing::kRemote) + " block=" + common::to_hex(hash) +
                  " reason=missing_payload_for_committed_block:" + chain::ring_payload_commitment_hex(c.next.payload)),
              std::string::npos)
        << replays[0];
    EXPECT_EQ(getdata_items(s.sent()), (std::vector<InvVector>{{kInvBlock, hash}}));
    const std::string waiting =
        "[MurokNative][PayloadSync] native state catching up native_height=2 missing_height=3 block=" +
        common::to_hex(hash);
    EXPECT_EQ(c.node.log.with(waiting).size(), 1u);
  }
}

// The block that answers a replay request is one the node asked for: with the peer's "block"
// bucket (8 messages) drained by blocks it sent unasked, the answer still gets through.
TEST(MissingPayload, TheAnswerToAReplayRequestIsTakenAsAskedFor) {
  PayloadChain c;
  const Hash hash = c.next.block.header.hash_le();
  const RingBlock sibling = c.factory.child(c.last, {}, {.tag = 9});
  Bytes script = concat({c.node.handshake(), c.block_frame(c.next)});
  for (int i = 0; i < 8; ++i) script = concat({script, c.block_frame(sibling)});  // the first asks for the payload
  script = concat({script, c.block_frame(c.next), c.payload_frame(c.next)});
  run_scripted(*c.node.node, script);
  EXPECT_EQ(c.node.log.with("Synced new block: height=3, hash=" + common::to_hex(hash)).size(), 2u);
  EXPECT_TRUE(c.node.applied(hash));
}

// The nine-requests case: the sender of a block answers the replay request without the payload.
// It is not asked again until the round 10 s later; another peer, which the node asks as it
// connects, announcing the block within the same second is not asked twice either; the round asks
// both. No peer gets two requests within a second.
TEST(MissingPayload, ReplayRequestsArePacedPerPeerAndGoToEverySource) {
  PayloadChain c;
  Node& node = *c.node.node;
  const Hash hash = c.next.block.header.hash_le();
  const InvVector item{kInvBlock, hash};
  auto first = testing::socket_pair();
  auto second = testing::socket_pair();
  std::jthread serve_first = testing::serve(node, first.near, /*inbound=*/true);
  const std::string first_addr = first.near->remote_address();
  const std::string second_addr = second.near->remote_address();

  ASSERT_TRUE(first.far->write(concat({c.node.handshake(), c.block_frame(c.next), c.probe()})));
  EXPECT_EQ(getdata_items(frames_until(*first.far, cmd::kGetData)), std::vector<InvVector>{item});
  // The answer without the payload, then two requests of its own: what the node sends up to the
  // second answer is all it sent after the first.
  ASSERT_TRUE(first.far->write(concat({c.block_frame(c.next), c.probe(), c.probe()})));
  frames_until(*first.far, cmd::kBlock);
  EXPECT_EQ(getdata_items(frames_until(*first.far, cmd::kBlock)), std::vector<InvVector>{});

  std::jthread serve_second = testing::serve(node, second.near, /*inbound=*/true);
  ASSERT_TRUE(second.far->write(c.node.handshake()));
  EXPECT_EQ(getdata_items(frames_until(*second.far, cmd::kGetData)), std::vector<InvVector>{item});
  ASSERT_TRUE(second.far->write(concat({c.node.frame(cmd::kInv, encode_inv({item})), c.probe(), c.probe()})));
  frames_until(*second.far, cmd::kBlock);
  EXPECT_EQ(getdata_items(frames_until(*second.far, cmd::kBlock)), std::vector<InvVector>{});

  // Two connections (timer and header poller each) and the payload look-up sleep on the clock; the
  // look-up alone wakes every second, and has looked once it sleeps again.
  common::FakeClock& clock = c.node.clock;
  clock.wait_for_sleepers(5);
  const auto start = clock.steady_now();
  for (int second_passed = 0; second_passed < 10; ++second_passed) {
    const std::size_t begun = clock.sleeps_begun();
    clock.advance(seconds(1));
    clock.wait_for_sleeps_begun(begun + 1);
  }
  EXPECT_EQ(getdata_items(frames_until(*first.far, cmd::kGetData)), std::vector<InvVector>{item});
  EXPECT_EQ(getdata_items(frames_until(*second.far, cmd::kGetData)), std::vector<InvVector>{item});
  for (const std::string& peer : {first_addr, second_addr}) {
    EXPECT_EQ(c.node.log.times_of(std::string(kReplay) + " peer=" + peer + " "),
              (std::vector<common::Clock::SteadyTime>{start, start + seconds(10)}))
        << peer;
  }

  first.far->close();
  second.far->close();
  serve_first.join();
  serve_second.join();
  for (const auto& line : c.node.events.with("peer closed ")) EXPECT_TRUE(line.ends_with("banscore=0")) << line;
}

// What the native state is, as "getoutputsrange" and the key-image checks read it: every output
// by global index with its commitment and metadata, the output count, the key images, where each
// transaction was mined, and the native height.
std::vector<store::testing::StoreImage> native_state(const store::DB& db) {
  std::vector<store::testing::StoreImage> images;
  for (std::string_view family : {dbkeys::kOutPrefix, dbkeys::kOutMetaPrefix, dbkeys::kOutCountKey,
                                  dbkeys::kKeyImagePrefix, dbkeys::kRingTxIndexPrefix, dbkeys::kNativeHeightKey}) {
    images.push_back(store::testing::store_image(db, family));
  }
  return images;
}

// Three nodes in a line: a first peer (scripted) holds the payload of block H back from the middle
// node, and the far node follows the middle one. The far node takes H without its payload, then H+1
// with its own, which waits, and asks the middle node for H again. Once the first peer sends H's
// payload, the middle node applies both and announces H; within a bounded time of its clock the
// far node ends with the first peer's outputs (every global index and commitment) and key images,
// as does the middle node.
TEST(MissingPayload, FarNodeEndsWithTheFirstNodesStateOnceAHeldBackPayloadComes) {
  RingBlockFactory factory(chain::testing::easy_params());
  const params::ChainParams& params = factory.blocks().params();
  const wire::BlockV1 genesis = factory.genesis();
  const std::vector<RingBlock> mints = factory.mint_chain(genesis, chain::testing::kMintRingSize);
  const RingBlock h = factory.child(mints.back().block, {RingBlockFactory::transfer(920001)});
  const RingBlock h1 = factory.child(h.block, {RingBlockFactory::transfer(920002)});
  const Hash h_hash = h.block.header.hash_le();

  common::testing::TempDir first_dir;
  store::DB first_db = store::testing::open_test_store(first_dir.path());
  chain::testing::FakeVerifiedChain first_chain(first_db, params);
  PayloadNode middle(params), far(params);
  for (auto [chain, db] : {std::pair{&*first_chain, &first_db}, std::pair{&**middle.chain, &middle.db},
                           std::pair{&**far.chain, &far.db}}) {
    ASSERT_TRUE(chain->store_block(genesis));
    for (const RingBlock& made : mints) ASSERT_TRUE(chain::testing::accept(*chain, *db, made));
  }
  for (const RingBlock* made : {&h, &h1}) ASSERT_TRUE(chain::testing::accept(*first_chain, first_db, *made));

  ASSERT_TRUE(middle.node->start());
  std::jthread link = testing::dial(*far.node, *middle.node);
  far.events.wait_for("peer handshake ok");
  middle.events.wait_for("peer handshake ok");  // from here on the middle node announces to the far one
  const std::string middle_addr = *middle.node->listen_address();
  auto first = testing::socket_pair();
  std::jthread serve_first = testing::serve(*middle.node, first.near, /*inbound=*/true);
  const Bytes probe = middle.frame(cmd::kGetData, encode_inv({{kInvBlock, genesis.header.hash_le()}}));
  const auto payload_frame = [&](const RingBlock& made) {
    return middle.frame(cmd::kBlockMurokNative,
                        encode_murok_native_block_sidecar(made.block.header.hash_le(), made.payload));
  };
  // H, then H+1 with its payload ahead of it, as a miner's push may overtake its block.
  ASSERT_TRUE(first.far->write(concat({middle.handshake(), middle.frame(cmd::kBlock, h.block.serialize()),
                                       payload_frame(h1), middle.frame(cmd::kBlock, h1.block.serialize())})));
  EXPECT_EQ(getdata_items(frames_until(*first.far, cmd::kGetData)), (std::vector<InvVector>{{kInvBlock, h_hash}}));

  // The far node took H, asked the middle one for H again and got it without its payload, and took
  // H+1 with its payload, which waits.
  const std::string asked_middle = std::string(kReplay) + " peer=" + middle_addr + " block=" + common::to_hex(h_hash);
  far.log.wait_for(asked_middle);
  far.log.wait_for("Synced new block: height=65,", 2);
  far.log.wait_for("Synced new block: height=66,");
  EXPECT_FALSE(far.applied(h_hash));
  EXPECT_FALSE(far.applied(h1.block.header.hash_le()));
  EXPECT_EQ(*(*far.chain)->ring_state().outputs().out_count(), chain::testing::kMintRingSize);

  ASSERT_TRUE(first.far->write(concat({payload_frame(h), probe})));
  frames_until(*first.far, cmd::kBlock);
  EXPECT_EQ(native_state(middle.db), native_state(first_db));

  // The far node's timer, header poller and payload look-up sleep on its clock. Its next round for
  // H comes 10 s after its first request; the middle node's announcement of H came within the
  // second of that request, so it asked nothing.
  far.clock.wait_for_sleepers(3);
  const auto start = far.clock.steady_now();
  far.clock.advance(seconds(10));
  far.log.wait_for("[MurokNative][PayloadSync] native state caught up native_height=66");
  EXPECT_EQ(far.log.times_of(asked_middle), (std::vector<common::Clock::SteadyTime>{start, start + seconds(10)}));
  EXPECT_EQ(native_state(far.db), native_state(first_db));

  far.node->stop();
  link.join();
  first.far->close();
  serve_first.join();
  middle.node->stop();
}

}  // namespace
}  // namespace tarvel::p2p
