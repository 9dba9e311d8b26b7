#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/p2p/block_offers.h"
#include "tarvel/p2p/conn_test_support.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/murokconsensus/generated_transfer_test_support.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using muroknative::MurokNativeTxV1;
using std::chrono::seconds;
using testing::concat;
using testing::NodeHarness;
using common::testing::error_of;
using common::testing::eventually;

// The ring pool's proof checks answered without the proof library, so transactions are cheap.
struct CheapChecks final : mempool::V3Checks {
  common::Status precheck_result;  // a refusal to answer every transaction with

  common::Result<muroknative::MurokArtifactSummary> precheck(murokconsensus::ConsensusLimits,
                                                             const MurokNativeTxV1& tx) const override {
    if (!precheck_result) return std::unexpected(precheck_result.error());
    muroknative::MurokArtifactSummary summary;
    summary.ring_commitment_hashes.assign(tx.vin.size(), {});
    return summary;
  }
  std::uint64_t cost(const MurokNativeTxV1&) const override { return 1000; }
  common::Status verify_artifact(common::ByteSpan, const muroknative::MurokArtifactSummary&) const override {
    return {};
  }
};

MurokNativeTxV1 ring_tx(std::uint8_t key_image) {
  MurokNativeTxV1 tx;
  tx.version = 3;
  tx.fee = 50'000;
  tx.vin.emplace_back().key_image = muroknative::Hash32{key_image, 0xEE};
  tx.vout.emplace_back().commitment = muroknative::Hash32{0xC0, key_image};
  tx.range_proof.assign(64, key_image);
  return tx;
}

// A node with a ring pool over its chain's native state.
struct RingNode {
  explicit RingNode(std::size_t blocks = 1) : h(blocks) {
    pool_params.max_tx_weight = 400'000;
    mempool::MempoolV21Config config;
    config.params = &pool_params;
    config.chain_state = &h.chain().ring_state();
    config.checks = &checks;
    config.log = &pool_log;
    pool.emplace(config);
    h.services.ring_pool = &*pool;
  }
  Node& node() { return h.node(); }

  NodeHarness h;
  params::ChainParams pool_params;
  CheapChecks checks;
  common::Logger pool_log{[](std::string_view) {}};
  std::optional<mempool::MempoolV21> pool;
};

void wait_until_pooled(RingNode& n, const muroknative::Hash32& txid) {
  EXPECT_TRUE(eventually([&] { return n.pool->has_tx(txid); })) << common::to_hex(txid) << " never pooled";
}

// A version-3 transfer as peers send it (the wire form carries the real artifact).
const MurokNativeTxV1& transfer() { return murokconsensus::testing::generated().tx; }

// A transaction submitted on A reaches B and C, which both dialled A.
TEST(Propagation, RingTransactionsReachEveryPeer) {
  RingNode a, b, c;
  a.h.listen = "127.0.0.1:0";
  ASSERT_TRUE(a.node().start());
  std::vector<std::jthread> dialled;
  for (RingNode* n : {&b, &c}) {
    dialled.push_back(testing::dial(n->node(), a.node()));
    n->h.events.wait_for("peer handshake ok");
  }
  a.h.events.wait_for("peer handshake ok", 2);

  const auto txid = muroknative::tx_id(transfer());
  ASSERT_TRUE(a.node().submit_murok_native_tx(transfer()));
  wait_until_pooled(b, txid);
  wait_until_pooled(c, txid);

  for (RingNode* n : {&b, &c}) n->node().stop();
  for (auto& t : dialled) t.join();
  a.node().stop();
}

// A relayed transaction goes to every other peer and never back to the peer it came from.
TEST(Propagation, RelayedTransactionsSkipTheirSender) {
  RingNode n;
  auto other = std::make_shared<testing::ScriptedConn>();
  testing::register_ready_peer(n.node(), "10.0.0.1:1", other, true);
  const Bytes wire = muroknative::serialize_full(transfer());
  auto source = std::make_shared<testing::ScriptedConn>(concat({n.h.handshake(), n.h.frame(cmd::kTxMurokNative, wire)}));
  n.node().handle_conn(source, true);
  EXPECT_TRUE(n.pool->has_tx(muroknative::tx_id(transfer())));
  ASSERT_TRUE(testing::drained(n.node(), "10.0.0.1:1"));
  EXPECT_EQ(other->written(), n.h.frame(cmd::kTxMurokNative, wire));
  const Bytes back = source->written();
  EXPECT_EQ(std::search(back.begin(), back.end(), wire.begin(), wire.end()), back.end());
}

// Charged before admission, each budget at most its capacity: with budgets of a few units a real
// transfer still passes on full budgets, the same one again in the same instant is dropped before
// the pool (no duplicate record) and costs nothing; an undecodable one costs 25 points.
TEST(Propagation, RingTransactionsAreChargedBeforeAdmission) {
  RingNode n;
  n.h.params().verify_budget_max = 10;
  n.h.params().verify_budget_refill_per_s = 1;
  const Bytes wire = muroknative::serialize_full(transfer());
  auto s = std::make_shared<testing::ScriptedConn>(
      concat({n.h.handshake(), n.h.frame(cmd::kTxMurokNative, wire), n.h.frame(cmd::kTxMurokNative, wire),
              n.h.frame(cmd::kTxMurokNative, Bytes{3})}));
  n.node().handle_conn(s, true);
  const auto txid = muroknative::tx_id(transfer());
  EXPECT_TRUE(n.pool->has_tx(txid));
  EXPECT_FALSE(n.pool->reject_reason(txid)) << "the second copy never reached the pool";
  EXPECT_EQ(n.h.events.with("peer closed ").at(0),
            "peer closed remote=198.51.100.7:28444 inbound=true reason=read_err:EOF banscore=25");
}

// A pool refusal costs 25 points when the transaction breaks a rule, whatever the refusal's words,
// and nothing for the pool's policy or a transaction it already holds.
TEST(Propagation, PoolRefusalsCostPointsOnlyForBrokenRules) {
  struct Row {
    std::string name;
    std::function<void(RingNode&)> arrange;
    int copies;
    std::string score;
  };
  const Row rows[] = {
      {"a broken rule", [](RingNode& n) { n.checks.precheck_result = common::fail("bad murok ring size"); }, 1, "25"},
      {"a broken rule in a policy's words",
       [](RingNode& n) { n.checks.precheck_result = common::fail("insufficient fee rate"); }, 1, "25"},
      {"a fee rate below the relay minimum", [](RingNode& n) { n.pool_params.min_relay_fee_rate = 1'000'000'000; },
       1, "0"},
      {"a transaction already pooled", [](RingNode&) {}, 2, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RingNode n;
    row.arrange(n);
    Bytes script = n.h.handshake();
    for (int i = 0; i < row.copies; ++i) {
      script = concat({script, n.h.frame(cmd::kTxMurokNative, muroknative::serialize_full(transfer()))});
    }
    n.node().handle_conn(std::make_shared<testing::ScriptedConn>(script), true);
    EXPECT_EQ(n.h.events.with("peer closed ").at(0),
              "peer closed remote=198.51.100.7:28444 inbound=true reason=read_err:EOF banscore=" + row.score);
  }
}

// Re-broadcasts: an unknown id, no peers, an empty pool.
TEST(Propagation, RebroadcastShapes) {
  RingNode n;
  const MurokNativeTxV1 tx = ring_tx(1);
  ASSERT_TRUE(n.node().submit_murok_native_tx(tx)) << "no peers: admitted all the same";
  const auto unknown = n.node().rebroadcast_murok_native_tx(muroknative::Hash32{0x42});
  EXPECT_EQ(common::to_json(unknown.value()).value(),
            R"({"txid":"42)" + std::string(62, '0') +
                R"(","location":"not_found","marker":"TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1"})");
  const auto found = n.node().rebroadcast_murok_native_tx(muroknative::tx_id(tx));
  EXPECT_EQ(common::to_json(found.value()).value(),
            R"({"txid":")" + common::to_hex(muroknative::tx_id(tx)) + R"(","location":"mempool_v21","raw_tx_bytes":)" +
                std::to_string(muroknative::serialize_full(tx).size()) +
                R"(,"peers_attempted":0,"peers_sent":[],"failed":{},)"
                R"("marker":"TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1",)"
                R"("large_relay_marker":"TARVEL_P2P_LARGE_MUROK_RELAY_CR5T=1"})");

  RingNode empty;
  EXPECT_EQ(common::to_json(empty.node().rebroadcast_murok_native_mempool().value()).value(),
            R"({"txs":0,"results":[],"marker":"TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1",)"
            R"("large_relay_marker":"TARVEL_P2P_LARGE_MUROK_RELAY_CR5T=1"})");

  NodeHarness none;
  EXPECT_EQ(error_of(none.node().submit_murok_native_tx(tx)).message(), "muroknative mempool disabled");
  EXPECT_EQ(error_of(none.node().rebroadcast_murok_native_mempool()).message(), "muroknative mempool disabled");
  EXPECT_EQ(error_of(none.node().submit_tx(wire::TxV1{})).message(), "mempool disabled");
}

// A connection whose handshake has not completed is sent nothing unasked: a block announced while
// one socket sits idle after connecting reaches only the peer that said version and verack, and
// the idle socket's first frame is the answer to the version it says afterwards.
TEST(Propagation, NothingIsRelayedBeforeTheHandshake) {
  NodeHarness h;
  h.listen = "127.0.0.1:0";
  ASSERT_TRUE(h.node().start());
  const std::string address = *h.node().listen_address();
  const auto idle = dial_tcp(address, seconds(5)).value();
  const auto peer = dial_tcp(address, seconds(5)).value();
  ASSERT_TRUE(peer->write(h.handshake()));
  h.events.wait_for("peer accepted remote=" + idle->local_address());
  h.events.wait_for("peer handshake ok remote=" + peer->local_address());

  const hash::Hash block{0xB1};
  h.node().broadcast_inv_block({}, block);
  ASSERT_TRUE(idle->write(h.frame(cmd::kVersion, h.good_version())));
  EXPECT_EQ(read_frame_capped(*idle, 0).value().command_text(), cmd::kVersion);
  std::vector<std::string> heard;
  while (heard.size() < 4 && (heard.empty() || heard.back() != cmd::kInv)) {
    heard.emplace_back(read_frame_capped(*peer, 0).value().command_text());
  }
  EXPECT_EQ(heard.back(), cmd::kInv);
}

// A block announced to a peer is offered to it: the peer's request for it is invited. The source of
// the block is told nothing and offered nothing.
TEST(Propagation, AnnouncedBlocksAreOfferedToThePeersTheyReach) {
  NodeHarness h;
  const hash::Hash block{0xB2};
  std::vector<std::shared_ptr<BlockOffers>> offers;
  for (const std::string remote : {"10.0.0.1:1", "10.0.0.2:1"}) {
    auto conn = std::make_shared<testing::ScriptedConn>();
    offers.push_back(std::make_shared<BlockOffers>());
    ASSERT_TRUE(h.node().register_peer(remote, conn, true, nullptr, nullptr, offers.back()));
    h.node().mark_handshake_done(remote, conn.get());
  }
  h.node().broadcast_inv_block("10.0.0.1:1", block);
  const std::vector<InvVector> request{{kInvBlock, block}};
  EXPECT_FALSE(offers[0]->take_invited(request));
  EXPECT_TRUE(offers[1]->take_invited(request));
}

// Broadcasts skip the source and repeat without memory; an empty sidecar sends nothing.
TEST(Propagation, BroadcastsSkipTheSource) {
  NodeHarness h;
  Node& node = h.node();
  auto one = std::make_shared<testing::ScriptedConn>();
  auto two = std::make_shared<testing::ScriptedConn>();
  testing::register_ready_peer(node, "10.0.0.1:1", one, true);
  testing::register_ready_peer(node, "10.0.0.2:1", two, true);
  const hash::Hash block{0xB0};
  node.broadcast_inv_block("10.0.0.1:1", block);
  node.broadcast_inv_block("10.0.0.1:1", block);
  node.broadcast_murok_native_block_sidecar({}, block);
  for (const char* remote : {"10.0.0.1:1", "10.0.0.2:1"}) ASSERT_TRUE(testing::drained(node, remote));
  EXPECT_TRUE(one->writes().empty());
  EXPECT_EQ(two->written(), concat({h.frame(cmd::kInv, encode_inv({{kInvBlock, block}})),
                                    h.frame(cmd::kInv, encode_inv({{kInvBlock, block}}))}));
  node.broadcast_murok_native_block_sidecar({ring_tx(1)}, block);
  ASSERT_TRUE(testing::drained(node, "10.0.0.1:1"));
  EXPECT_EQ(one->written(), h.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(block, {ring_tx(1)})));
}

// ---- the ring pool offered to a new peer ----

// A version-3 transfer as peers send it, its artifact built field by field (no proof library):
// `seed` gives it a linking tag, and so a key image, of its own; `proof_bytes` sizes its proof.
MurokNativeTxV1 wire_transfer(std::uint32_t seed, std::size_t proof_bytes = 96) {
  muroknative::testing::ArtifactParts parts;
  parts.tags = {muroknative::testing::polyvec_container(seed)};
  parts.compact.assign(proof_bytes, 0xCC);
  MurokNativeTxV1 sent;
  sent.version = 3;
  sent.fee = 1000;  // the artifact's fee block
  sent.range_proof = parts.build();
  return muroknative::parse_murok_native_tx(muroknative::serialize_full(sent)).value().tx;
}

// How long the sender waits after pushing `tx` before it pushes the next.
common::Duration push_interval(RingNode& sender, const MurokNativeTxV1& tx) {
  return ring_push_interval(sender.h.params(), sender.node().verify_budgets(), muroknative::serialize_full(tx).size(),
                            murokconsensus::cost(tx));
}

// Two nodes joined over a loopback connection, each side's connection on a thread of its own until
// a node stops: `holder` took it, `joining` dialled it.
struct Link {
  Link(RingNode& holder, RingNode& joining_node) : joining(joining_node) {
    auto [near, far] = testing::socket_pair();
    threads.emplace_back([&holder, near] { holder.node().handle_conn(near, /*inbound=*/true); });
    threads.emplace_back([this, far] { joining.node().handle_conn(far, /*inbound=*/false); });
  }
  ~Link() { stop_joining(); }
  // Stops the joining node, which ends the connection on both sides, and waits for its threads.
  void stop_joining() {
    joining.node().stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
  RingNode& joining;
  std::vector<std::thread> threads;
};

// Once the holder's push waits for its next turn (its one connection's timer, header poller and
// push all asleep), moves both clocks on by `step` together.
void next_push_turn(RingNode& holder, RingNode& joining, common::Duration step) {
  ASSERT_TRUE(eventually([&] { return holder.h.clock.sleepers() >= 3; }));
  for (RingNode* n : {&holder, &joining}) n->h.clock.advance(step);
}

bool pools_at_least(RingNode& n, std::size_t count) {
  return eventually([&] { return n.pool->info().txs >= count; });
}

// A node that connects is pushed the ring transactions its peer holds, the first at once and the
// next at the following turn, and can mine them; so is one that connects again after a restart
// that emptied its pool.
TEST(PoolOffer, APeerThatConnectsIsPushedThePool) {
  RingNode holder;
  const MurokNativeTxV1 held[] = {wire_transfer(1), wire_transfer(2)};
  for (const auto& tx : held) ASSERT_TRUE(holder.node().submit_murok_native_tx(tx));
  for (const char* run : {"first connection", "after a restart"}) {
    SCOPED_TRACE(run);
    RingNode joining;
    Link link(holder, joining);
    ASSERT_TRUE(pools_at_least(joining, 1));
    next_push_turn(holder, joining, push_interval(holder, held[0]));
    ASSERT_TRUE(pools_at_least(joining, 2));
    std::vector<muroknative::Hash32> mined;
    for (const auto& tx : joining.pool->select_for_block_v21(4'000'000, 1'000'000)) {
      mined.push_back(muroknative::tx_id(tx));
    }
    std::ranges::sort(mined);
    EXPECT_EQ(mined, holder.pool->tx_id_bytes());
    link.stop_joining();
    ASSERT_TRUE(eventually([&] { return holder.h.clock.sleepers() == 0; })) << "the connection's tasks ended";
  }
}

// A push waiting for its next turn ends with its connection, and with the node.
TEST(PoolOffer, APushEndsWithItsConnectionOrItsNode) {
  for (const bool holder_stops : {false, true}) {
    SCOPED_TRACE(holder_stops ? "the holder stops" : "the peer leaves");
    RingNode holder, joining;
    for (std::uint32_t seed : {1, 2}) ASSERT_TRUE(holder.node().submit_murok_native_tx(wire_transfer(seed)));
    Link link(holder, joining);
    ASSERT_TRUE(pools_at_least(joining, 1));
    if (holder_stops) holder.node().stop();  // returns once every task of the node, the push's too, ended
    link.stop_joining();
    EXPECT_TRUE(eventually([&] { return holder.h.clock.sleepers() == 0; })) << "the push still waits";
    EXPECT_EQ(joining.pool->info().txs, 1u);
  }
}

// Seven transactions of 2.9 MB, more than a peer's byte bucket holds, reach it whole at the push's
// pace: none is refused by a bucket or a budget, and the sender's score stays 0.
TEST(PoolOffer, PushesKeepWithinThePeersMeters) {
  RingNode holder, joining;
  for (RingNode* n : {&holder, &joining}) {
    n->pool_params.max_tx_weight = 4'000'000;
    n->h.params().verify_budget_max = 1'000'000;  // the ring budget 200,000, refilled 100,000 a second
    n->h.params().verify_budget_refill_per_s = 500'000;
  }
  std::vector<MurokNativeTxV1> held;
  for (std::uint32_t seed = 1; seed <= 7; ++seed) {
    held.push_back(wire_transfer(seed, 2'900'000));
    ASSERT_TRUE(holder.node().submit_murok_native_tx(held.back()));
  }
  const common::Duration interval = push_interval(holder, held[0]);
  Link link(holder, joining);
  for (std::size_t pooled = 1; pooled <= held.size(); ++pooled) {
    ASSERT_TRUE(eventually([&] {
      return joining.pool->info().txs >= pooled || joining.node().tx_rate_limit_stats().drops > 0;
    }));
    ASSERT_EQ(joining.node().tx_rate_limit_stats().drops, 0u) << "refused after " << pooled - 1;
    if (pooled < held.size()) next_push_turn(holder, joining, interval);
  }
  for (const auto& tx : held) EXPECT_TRUE(joining.pool->has_tx(muroknative::tx_id(tx)));
  const auto peers = joining.node().peers_snapshot();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ban_score, 0);
  link.stop_joining();
}

// A peer whose locators show it below the tip is offered nothing until one reaches the tip; then
// the pool is pushed once, and neither a second "verack" nor further locators push it again.
TEST(PoolOffer, WaitsForThePeerToCatchUpAndOffersOnce) {
  RingNode holder(3);
  const MurokNativeTxV1 tx = wire_transfer(1);
  ASSERT_TRUE(holder.node().submit_murok_native_tx(tx));
  const auto locator = [&](std::size_t height) {
    return holder.h.frame(cmd::kGetHeaders,
                          encode_get_headers({holder.h.chain_blocks.at(height).header.hash_le()}, Hash{}));
  };
  auto [near, far] = testing::socket_pair();
  std::jthread serving = testing::serve(holder.node(), near, /*inbound=*/true);

  ASSERT_TRUE(far->write(concat({holder.h.handshake(), locator(0), locator(1)})));
  for (const Frame& frame : testing::read_until(*far, cmd::kHeaders, 2))
    EXPECT_NE(frame.command_text(), cmd::kTxMurokNative);
  EXPECT_TRUE(holder.h.log.with("[PoolOffer]").empty()) << "a peer behind is offered nothing";

  ASSERT_TRUE(far->write(locator(2)));
  const auto pushed = testing::read_until(*far, cmd::kTxMurokNative);
  EXPECT_EQ(pushed.back().payload, muroknative::serialize_full(tx));

  ASSERT_TRUE(far->write(concat({holder.h.frame(cmd::kVerack), locator(2), locator(2)})));
  (void)testing::read_until(*far, cmd::kHeaders, 2);
  EXPECT_EQ(holder.h.log.with("[PoolOffer] offering ring pool").size(), 1u);

  holder.node().stop();
  serving.join();
}

}  // namespace
}  // namespace tarvel::p2p
