#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/p2p/peer_sync.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::p2p {
namespace {

using common::Bytes;
using testing::closed;
using testing::concat;
using testing::getdata_items;
using testing::dial;
using testing::kRemote;
using testing::kWallAfterTheChains;
using testing::NodeHarness;
using testing::past_the_chain;
using testing::PayloadNode;
using testing::PlayedPeer;
using testing::run_scripted;

std::vector<Header80> headers_of(const std::vector<wire::BlockV1>& blocks) {
  std::vector<Header80> headers;
  for (const auto& block : blocks) headers.push_back(block.header.serialize());
  return headers;
}

bool announced(const testing::ScriptedConn& other, const hash::Hash& block) {
  const Bytes inv = encode_inv({{kInvBlock, block}});
  const Bytes all = other.written();
  return std::search(all.begin(), all.end(), inv.begin(), inv.end()) != all.end();
}

// A transaction that spends something: no coinbase, no witness.
wire::TxV1 spend_tx() {
  wire::TxV1 tx;
  tx.version = 1;
  tx.tx_in.emplace_back().previous_out_point = {hash::Hash{0x01}, 0};
  tx.tx_out.push_back({1, Bytes{0x51}});
  return tx;
}

std::string synced_line(std::int64_t height) { return fmt::format("Synced new block: height={},", height); }

// The most important path: a node one block long dials a node twenty blocks long over loopback
// and catches up through headers, compact blocks and their missing transactions.
TEST(BlockSync, TwoNodesCatchUpOverLoopback) {
  NodeHarness a(20);
  NodeHarness b(1);
  past_the_chain(a.clock);
  past_the_chain(b.clock);
  a.listen = "127.0.0.1:0";
  ASSERT_TRUE(a.node().start());
  std::jthread link = dial(b.node(), a.node());
  const std::string last = b.log.wait_for(synced_line(19));
  EXPECT_NE(last.find(common::to_hex(a.chain_blocks.back().header.hash_le())), std::string::npos) << last;
  EXPECT_EQ(b.chain().read()->head().value(), a.chain_blocks.back().header.hash_le());
  EXPECT_EQ(b.node().sync_snapshot().state, "synced");
  EXPECT_EQ(b.node().sync_snapshot().remote_tip, 19);
  b.node().stop();
  link.join();
  a.node().stop();
}

// Two nodes on a chain of heights 0 to 5 and two branches on its top: `won`, three blocks (heights
// 6 to 8), and `lost`, two blocks (tag 7). B mined `lost` and holds it as its tip; A holds what a
// test stores at it. B dials A over loopback; both stop, and the link ends, on every path out.
struct ALostBranch {
  ALostBranch() {
    past_the_chain(a.clock);
    past_the_chain(b.clock);
    chain::testing::ChildOptions other;
    other.tag = 7;
    for (wire::BlockV1 top = a.chain_blocks.back(); won.size() < 3;) top = won.emplace_back(a.factory().child(top));
    for (wire::BlockV1 top = a.chain_blocks.back(); lost.size() < 2;) {
      top = lost.emplace_back(a.factory().child(top, other));
    }
    for (const wire::BlockV1& block : lost) EXPECT_TRUE(b.chain().store_block(block));
    EXPECT_EQ(b.chain().read()->head().value(), lost.back().header.hash_le());
    a.listen = "127.0.0.1:0";
  }
  ~ALostBranch() {
    b.node().stop();
    if (link.joinable()) link.join();
    a.node().stop();
  }

  void store_at_a(const std::vector<wire::BlockV1>& blocks, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) EXPECT_TRUE(a.chain().store_block(blocks[i]));
  }
  std::string head_of(NodeHarness& node) const { return common::to_hex(node.chain().read()->head().value()); }
  std::string won_tip() const { return common::to_hex(won.back().header.hash_le()); }
  // B dials A and handles A's answers to the "getheaders" and "getblocks" of its handshake.
  void connect() {
    ASSERT_TRUE(a.node().start());
    auto watched =
        std::make_shared<testing::WatchedConn>(dial_tcp(*a.node().listen_address(), std::chrono::seconds(5)).value());
    link = testing::serve(b.node(), watched, /*inbound=*/false);
    watched->wait_handled(cmd::kHeaders);
    watched->wait_handled(cmd::kInv);
  }
  // Waits until B stores a block at height 8, which then is its tip and A's.
  void expect_b_at_a_tip() {
    b.log.wait_for(synced_line(8));
    EXPECT_EQ(head_of(b), won_tip());
  }

  NodeHarness a{6};
  NodeHarness b{6};
  std::vector<wire::BlockV1> won;
  std::vector<wire::BlockV1> lost;
  std::jthread link;
};

// A is on `won`, `lost` a branch it left. B dials it (as after a restart) and reaches A's tip from
// the handshake's own requests, no clock moved: A answers B's locator from its newest entry on A's
// chain, the fork at 5, not from B's tip, above which nothing A sends would link to B's chain.
TEST(BlockSync, ANodeWhoseBranchLostFollowsItsPeersBackOnANewConnection) {
  ALostBranch split;
  split.store_at_a(split.won, 0, 3);
  split.store_at_a(split.lost, 0, 2);
  ASSERT_EQ(split.head_of(split.a), split.won_tip());
  split.connect();
  split.expect_b_at_a_tip();
}

// A holds the first block of `won` and followed B to `lost`; B is connected to it and has handled
// A's answers to its handshake (nothing new). A then takes the heavier `won` and announces its tip,
// whose parent B lacks. B's next header poll, 15 s on, is answered from the fork at 5, and B
// reaches A's tip.
TEST(BlockSync, ANodeWhoseBranchLostFollowsItsPeersBackAtTheNextHeaderPoll) {
  ALostBranch split;
  split.store_at_a(split.won, 0, 1);
  split.store_at_a(split.lost, 0, 2);
  ASSERT_EQ(split.head_of(split.a), common::to_hex(split.lost.back().header.hash_le()));
  split.connect();
  split.b.clock.wait_for_sleepers(2);  // the connection's timer and its header poller

  split.store_at_a(split.won, 1, 3);
  ASSERT_EQ(split.head_of(split.a), split.won_tip());
  split.a.node().broadcast_inv_block({}, split.won.back().header.hash_le());
  split.b.clock.advance(std::chrono::seconds(15));
  split.expect_b_at_a_tip();
}

// A peer that answers a whole window of 64 requested blocks in one burst has every block stored:
// blocks this node asked for are not metered by the "block" bucket, which holds eight.
TEST(BlockSync, AWindowAnsweredInOneBurstIsStored) {
  NodeHarness h(1);
  past_the_chain(h.clock);
  std::vector<wire::BlockV1> blocks = h.chain_blocks;
  while (blocks.size() <= kIbdWindow) blocks.push_back(h.factory().child(blocks.back()));
  std::vector<InvVector> page;
  Bytes answers;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    page.push_back({kInvBlock, blocks[i].header.hash_le()});
    answers = concat({answers, h.frame(cmd::kBlock, blocks[i].serialize())});
  }
  const auto s = run_scripted(h.node(), concat({h.handshake(), h.frame(cmd::kInv, encode_inv(page)), answers}));
  EXPECT_EQ(getdata_items(s.sent()), page);
  EXPECT_EQ(h.chain().read()->head().value(), blocks.back().header.hash_le());
  EXPECT_EQ(closed(h.events), (std::pair<std::string, std::string>{"read_err:EOF", "0"}));
}

// A page of 500 announced blocks costs the node one "getdata" per 32 blocks or so, not one per
// block, and the peer that answers it at once (whole blocks far below the tip, compact blocks near
// it, each followed by its missing coinbase) is charged nothing: every answer is one the node
// asked for, though together they are more messages than the peer's message bucket holds.
TEST(BlockSync, AnAnnouncedPageIsAskedForInBatchesAndItsAnswersAreFree) {
  constexpr std::size_t kPage = 500;
  NodeHarness h(1, {}, {"lsm", "fast"});
  past_the_chain(h.clock);
  std::vector<wire::BlockV1> blocks = h.chain_blocks;
  while (blocks.size() <= kPage) blocks.push_back(h.factory().child(blocks.back()));
  const std::vector<wire::BlockV1> page(blocks.begin() + 1, blocks.end());
  std::vector<InvVector> expected;
  Bytes answers;
  for (std::size_t height = 1; height <= kPage; ++height) {
    const wire::BlockV1& block = blocks[height];
    const Hash hash = block.header.hash_le();
    if (kPage - height > 16) {
      expected.push_back({kInvBlock, hash});
      answers = concat({answers, h.frame(cmd::kBlock, block.serialize())});
    } else {
      expected.push_back({kInvCmpctBlock, hash});
      answers = concat({answers,
                        h.frame(cmd::kCmpctBlock, encode_cmpct_block(block.header.serialize(), {block.txs[0].txid()})),
                        h.frame(cmd::kBlockTxn, encode_block_txn(hash, {block.txs[0].serialize(true)}))});
    }
  }
  const Bytes announcement = h.frame(cmd::kHeaders, encode_headers(headers_of(page)));
  const auto s = run_scripted(h.node(), concat({h.handshake(), announcement, answers}));
  EXPECT_LE(s.sent(cmd::kGetData).size(), 20u);
  EXPECT_EQ(getdata_items(s.sent()), expected);
  EXPECT_EQ(s.sent(cmd::kGetBlockTxn).size(), 17u) << "the tip and the 16 blocks below it";
  EXPECT_EQ(h.chain().read()->head().value(), blocks.back().header.hash_le());
  EXPECT_EQ(closed(h.events), (std::pair<std::string, std::string>{"read_err:EOF", "0"}));
}

// A node catching up announces none of the old blocks it stores to its other peers, a message each
// beyond what their limits let through; the block that brings it up to the tip its peers have
// shown is announced.
TEST(BlockSync, ANodeCatchingUpAnnouncesOnlyTheBlockThatReachesTheTip) {
  NodeHarness h(1);
  past_the_chain(h.clock);
  auto other = std::make_shared<testing::ScriptedConn>();
  testing::register_ready_peer(h.node(), "10.0.0.1:1", other, true);
  std::vector<wire::BlockV1> blocks = h.chain_blocks;
  while (blocks.size() <= 40) blocks.push_back(h.factory().child(blocks.back()));
  const std::vector<wire::BlockV1> announced(blocks.begin() + 1, blocks.end());
  Bytes answers;
  for (const auto& block : announced) answers = concat({answers, h.frame(cmd::kBlock, block.serialize())});
  const Bytes announcement = h.frame(cmd::kHeaders, encode_headers(headers_of(announced)));
  (void)run_scripted(h.node(), concat({h.handshake(), announcement, answers}));
  ASSERT_EQ(h.chain().read()->head().value(), blocks.back().header.hash_le());
  ASSERT_TRUE(testing::drained(h.node(), "10.0.0.1:1"));
  EXPECT_EQ(other->written(), h.frame(cmd::kInv, encode_inv({{kInvBlock, blocks.back().header.hash_le()}})));
}

// The answers to one "getdata" leave in one write, in request order, each block followed by its
// ring payload; an unknown item is skipped.
TEST(BlockSync, AnswersToOneGetDataLeaveTogether) {
  chain::testing::RingBlockFactory factory(chain::testing::easy_params());
  PayloadNode n(factory.blocks().params());
  const wire::BlockV1 genesis = factory.genesis();
  ASSERT_TRUE((*n.chain)->store_block(genesis));
  const std::vector<chain::testing::RingBlock> made = factory.mint_chain(genesis, 2);
  for (const auto& block : made) ASSERT_TRUE(chain::testing::accept(**n.chain, n.db, block));
  const hash::Hash first = made[0].block.header.hash_le();
  const hash::Hash second = made[1].block.header.hash_le();
  std::vector<hash::Hash> second_txids;
  for (const auto& tx : made[1].block.txs) second_txids.push_back(tx.txid());

  const auto s = run_scripted(
      *n.node, concat({n.handshake(), n.frame(cmd::kGetData, encode_inv({{kInvBlock, first}, {kInvBlock, hash::Hash{0x66}},
                                                                         {kInvCmpctBlock, second}}))}));
  const Bytes answers = concat(
      {n.frame(cmd::kBlock, made[0].block.serialize()),
       n.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(first, made[0].payload)),
       n.frame(cmd::kCmpctBlock, encode_cmpct_block(made[1].block.header.serialize(), second_txids)),
       n.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(second, made[1].payload))});
  ASSERT_FALSE(s.conn->writes().empty());
  EXPECT_EQ(common::to_hex(s.conn->writes().back()), common::to_hex(answers));
}

// ---- what a peer is owed ----

// A node holding `count` ring blocks on its genesis, each served as a block and its ring payload.
struct RingServer {
  explicit RingServer(std::size_t count) : factory(chain::testing::easy_params()), n(factory.blocks().params()) {
    const wire::BlockV1 genesis = factory.genesis();
    EXPECT_TRUE((*n.chain)->store_block(genesis));
    made = factory.mint_chain(genesis, count);
    for (const auto& block : made) EXPECT_TRUE(chain::testing::accept(**n.chain, n.db, block));
  }
  hash::Hash hash(std::size_t i) const { return made.at(i).block.header.hash_le(); }
  // The frames answering a request for block `i`.
  std::vector<std::pair<std::string, Bytes>> answer(std::size_t i) const {
    return {{std::string(cmd::kBlock), made.at(i).block.serialize()},
            {std::string(cmd::kBlockMurokNative), encode_murok_native_block_sidecar(hash(i), made.at(i).payload)}};
  }
  std::uint64_t answer_bytes(std::size_t i) const {
    std::uint64_t bytes = 0;
    for (const auto& [command, payload] : answer(i)) bytes += n.frame(command, payload).size();
    return bytes;
  }
  Bytes getdata(std::initializer_list<std::size_t> blocks) const {
    std::vector<InvVector> items;
    for (const std::size_t i : blocks) items.push_back({kInvBlock, hash(i)});
    return n.frame(cmd::kGetData, encode_inv(items));
  }

  chain::testing::RingBlockFactory factory;
  PayloadNode n;
  std::vector<chain::testing::RingBlock> made;
};

// The block and ring payload frames among `frames`, as (command, payload) in order.
std::vector<std::pair<std::string, Bytes>> answers_in(const std::vector<Frame>& frames) {
  std::vector<std::pair<std::string, Bytes>> found;
  for (const Frame& frame : frames) {
    if (frame.command_text() == cmd::kBlock || frame.command_text() == cmd::kBlockMurokNative) {
      found.emplace_back(frame.command_text(), frame.payload);
    }
  }
  return found;
}

// The peer's reader never waits for what it is owed. The node holds two ring blocks; a peer asks
// for both and does not read the answer. It then sends a block that extends the node's tip, which
// the node stores while its answer is still unread, and the node's maintenance asks it for
// addresses without waiting either. Once the peer reads, both answers arrive whole and in the
// order asked, and the maintenance's "getaddr" after them.
TEST(OwedPeersKeepReading, ABlockSentWhileTheAnswerIsUnreadIsStored) {
  RingServer server(2);
  PayloadNode& n = server.n;
  const chain::testing::RingBlock next = server.factory.child(server.made.back().block);
  const hash::Hash next_hash = next.block.header.hash_le();

  PlayedPeer peer(n);
  std::future<Node::MaintainCycle> maintained;
  testing::ReleaseOnExit release{*peer.held};  // before `maintained` waits for what it holds
  peer.shake_hands();
  peer.held->hold();
  peer.send(server.getdata({1, 0}), cmd::kGetData);
  Bytes held_answer;
  for (const std::size_t i : {1, 0}) {
    for (const auto& [command, payload] : server.answer(i))
      held_answer = concat({held_answer, n.frame(command, payload)});
  }
  EXPECT_EQ(peer.held->wait_held(), held_answer) << "both answers, in one write";

  ASSERT_TRUE(peer.far->write(
      concat({n.frame(cmd::kBlock, next.block.serialize()),
              n.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(next_hash, next.payload))})));
  (void)n.log.wait_for(synced_line(3));
  EXPECT_EQ((*n.chain)->read()->head().value(), next_hash) << "stored while the answer is unread";

  maintained = std::async(std::launch::async, [&] { return n.node->maintain_once(); });
  EXPECT_EQ(maintained.wait_for(common::testing::kPatience), std::future_status::ready)
      << "the maintenance waits for the peer to read";

  peer.held->release();
  const std::vector<Frame> frames = peer.read_until(cmd::kGetAddr);
  auto expected = server.answer(1);
  for (auto& frame : server.answer(0)) expected.push_back(std::move(frame));
  EXPECT_EQ(answers_in(frames), expected);
  EXPECT_EQ(n.node->addr_stats().getaddr_sent, 1u);
}

// What a peer that does not read is owed stays within the node's answer limit and one answer; its
// other frames are handled all the while, and another peer is served. Once it reads, with nothing
// more asked, every block it asked for arrives in the order asked. A request beyond the 50,000 that
// may wait is dropped unanswered, and the peer stays.
TEST(OwedPeersKeepReading, WhatAPeerIsOwedStaysWithinTheLimit) {
  RingServer server(8);
  PayloadNode& n = server.n;
  const std::uint64_t answer = server.answer_bytes(7);
  n.node->settings().peer_answer_limit = std::int64_t(answer * 5 / 2);  // three answers owed at once

  PlayedPeer slow(n), other(n);
  slow.shake_hands();
  other.shake_hands();
  slow.held->hold();
  slow.send(server.getdata({7, 6, 5, 4, 3, 2, 1, 0}), cmd::kGetData);
  (void)slow.held->wait_held();
  const std::uint64_t owed = n.node->owed_to(slow.remote);
  EXPECT_GE(owed, std::uint64_t(n.node->settings().peer_answer_limit));
  EXPECT_LE(owed, std::uint64_t(n.node->settings().peer_answer_limit) + answer);

  // Recorded up to 50,000 (five wait already); the request past them is dropped.
  std::vector<InvVector> filler(kMaxInvItems - 5, InvVector{kInvTx, hash::Hash{0x77}});
  slow.send(n.frame(cmd::kGetData, encode_inv(filler)), cmd::kGetData, 2);
  slow.send(server.getdata({2}), cmd::kGetData, 3);
  slow.send(n.frame(cmd::kAddr, encode_addr({{Bytes{203, 0, 113, 9}, 28444}})), cmd::kAddr);
  EXPECT_EQ(n.node->addr_stats().received, 1u) << "handled while its answers wait";
  EXPECT_EQ(n.node->owed_to(slow.remote), owed) << "nothing more is built while it reads nothing";

  other.send(server.getdata({5}), cmd::kGetData);
  EXPECT_EQ(answers_in(other.read_until(cmd::kBlockMurokNative)), server.answer(5));

  slow.held->release();
  std::vector<std::pair<std::string, Bytes>> expected;
  for (const std::size_t i : {7, 6, 5, 4, 3, 2, 1, 0}) {
    for (auto& frame : server.answer(i)) expected.push_back(std::move(frame));
  }
  EXPECT_EQ(answers_in(slow.read_until(cmd::kBlockMurokNative, 8)), expected);
  slow.send(server.getdata({6}), cmd::kGetData, 4);
  EXPECT_EQ(answers_in(slow.read_until(cmd::kBlockMurokNative)), server.answer(6))
      << "the dropped request for block 2 is not answered";
  EXPECT_EQ(n.node->peer_count(), 2u);
  EXPECT_TRUE(n.events.with("peer closed").empty());
}

// A peer that reads nothing of what it is owed, though it goes on sending, is dropped once the idle
// timeout has passed on the node's clock since it last took a byte, with what it was owed in the
// closing line; another peer is served before and after, and stays.
TEST(OwedPeersKeepReading, APeerThatNeverReadsIsDroppedAfterTheIdleTimeout) {
  RingServer server(2);
  PayloadNode& n = server.n;
  PlayedPeer stuck(n), other(n);
  stuck.shake_hands();
  other.shake_hands();
  stuck.held->hold();
  stuck.send(server.getdata({0, 1}), cmd::kGetData);
  const std::uint64_t unread = stuck.held->wait_held().size();
  other.send(server.getdata({1}), cmd::kGetData);
  EXPECT_EQ(answers_in(other.read_until(cmd::kBlockMurokNative)), server.answer(1));

  // Half the timeout on, both peers speak (so neither is idle); at the timeout the one owed goes.
  n.clock.advance(std::chrono::minutes(5));
  const Bytes addr = n.frame(cmd::kAddr, encode_addr({{Bytes{203, 0, 113, 9}, 28444}}));
  stuck.send(addr, cmd::kAddr);
  other.send(addr, cmd::kAddr);
  n.clock.advance(std::chrono::minutes(5));
  const std::string line = n.events.wait_for("peer closed remote=" + stuck.remote);
  const std::string reason = " reason=write_stalled owed=";
  const auto at = line.find(reason);
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GE(std::stoull(line.substr(at + reason.size())), unread) << line;

  other.send(server.getdata({0}), cmd::kGetData, 2);
  EXPECT_EQ(answers_in(other.read_until(cmd::kBlockMurokNative)), server.answer(0));
  EXPECT_EQ(n.node->peer_addrs(), std::vector<std::string>{other.remote});
}

// The node's own figures. At its defaults a peer with held writes is queued seven frames of 8 MiB,
// each call returning without waiting for the peer; the eighth would leave it owed more than
// 64 MiB, so it fails and the peer is dropped, the closing line naming the eight frames' bytes.
TEST(QueuePromises, APeerOwedMoreThan64MiBIsDropped) {
  RingServer server(1);
  PayloadNode& n = server.n;
  PlayedPeer peer(n);
  peer.shake_hands();
  peer.held->hold();
  const Bytes payload(8 * 1024 * 1024, 0x5A);
  const std::uint64_t frame = kFrameHeaderSize + payload.size();
  // Queues the `count`th frame; one that waits for the peer fails the test (its write then fails).
  const auto queue = [&](int count) {
    common::Status queued = common::fail("not run");
    const auto write = [&] { queued = n.node->write_peer(peer.remote, *peer.held, cmd::kBlock, payload); };
    (void)testing::goes_on(fmt::format("frame {}", count), {&peer}, write);
    return queued;
  };
  for (int count = 1; count <= 7; ++count) ASSERT_TRUE(queue(count)) << "frame " << count;
  ASSERT_TRUE(common::testing::error_of(queue(8)).is(kClosedError)) << "the eighth frame";
  const std::string line = n.events.wait_for("peer closed remote=" + peer.remote);
  EXPECT_NE(line.find(" reason=write_stalled owed=" + std::to_string(8 * frame) + " "), std::string::npos) << line;
}

// At its defaults a node answers a peer with held writes while less than 4 MiB is unwritten: asked
// in one "getdata" for about twice that, it is owed at least 4 MiB and at most 4 MiB and one answer.
// Once the peer reads, every item is answered, in the order asked.
TEST(QueuePromises, APeerIsAnsweredUpTo4MiBAndOneAnswer) {
  constexpr std::uint64_t kAnswerLimit = 4 * 1024 * 1024;
  RingServer server(3);
  PayloadNode& n = server.n;
  std::vector<std::size_t> asked;
  std::uint64_t asked_bytes = 0;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; asked_bytes < 2 * kAnswerLimit; ++i) {
    asked.push_back(i % server.made.size());
    asked_bytes += server.answer_bytes(asked.back());
    largest = std::max(largest, server.answer_bytes(asked.back()));
  }
  std::vector<InvVector> items;
  std::vector<std::pair<std::string, Bytes>> expected;
  for (const std::size_t i : asked) {
    items.push_back({kInvBlock, server.hash(i)});
    for (auto& frame : server.answer(i)) expected.push_back(std::move(frame));
  }

  PlayedPeer peer(n);
  testing::ReleaseOnExit release{*peer.held};
  peer.shake_hands();
  peer.held->hold();
  peer.send(n.frame(cmd::kGetData, encode_inv(items)), cmd::kGetData);
  const std::uint64_t owed = n.node->owed_to(peer.remote);
  EXPECT_GE(owed, kAnswerLimit);
  EXPECT_LE(owed, kAnswerLimit + largest) << "of " << asked_bytes << " bytes asked for, in answers of at most "
                                          << largest;

  peer.held->release();
  const auto answered = answers_in(peer.read_until(cmd::kBlockMurokNative, asked.size()));
  EXPECT_TRUE(answered == expected) << answered.size() << " frames of the " << expected.size() << " that answer "
                                    << asked.size() << " items, in order";
}

// A block this node asked for comes with its ring payload right behind it, in the same answer: the
// node waits for that payload instead of asking for the block and payload again, which would cost
// the peer every block twice.
TEST(BlockSync, APayloadFollowingItsRequestedBlockIsNotAskedForAgain) {
  chain::testing::RingBlockFactory factory(chain::testing::easy_params());
  PayloadNode n(factory.blocks().params());
  const wire::BlockV1 genesis = factory.genesis();
  ASSERT_TRUE((*n.chain)->store_block(genesis));
  const std::vector<chain::testing::RingBlock> made = factory.mint_chain(genesis, 3);
  std::vector<InvVector> page;
  Bytes answers;
  for (const auto& block : made) {
    const hash::Hash hash = block.block.header.hash_le();
    page.push_back({kInvBlock, hash});
    answers = concat({answers, n.frame(cmd::kBlock, block.block.serialize()),
                      n.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(hash, block.payload))});
  }
  const auto s = run_scripted(*n.node, concat({n.handshake(), n.frame(cmd::kInv, encode_inv(page)), answers}));
  EXPECT_EQ(getdata_items(s.sent()), page);
  EXPECT_EQ(n.log.with("[MurokNative][PayloadSync] requesting block replay"), std::vector<std::string>{});
  for (const auto& block : made) EXPECT_TRUE(n.applied(block.block.header.hash_le()));
  EXPECT_EQ(closed(n.events), (std::pair<std::string, std::string>{"read_err:EOF", "0"}));
}

// A holds 20 blocks with payloads; B dials A, then C dials B. Both reach A's tip with every payload
// applied, and a block A stores and announces later reaches C through B.
TEST(BlockSync, ThreeNodesCarryRingPayloads) {
  chain::testing::RingBlockFactory factory(chain::testing::easy_params());
  PayloadNode a(factory.blocks().params()), b(factory.blocks().params()), c(factory.blocks().params());
  const wire::BlockV1 genesis = factory.genesis();
  for (PayloadNode* n : {&a, &b, &c}) ASSERT_TRUE((*n->chain)->store_block(genesis));
  std::vector<chain::testing::RingBlock> made = factory.mint_chain(genesis, 20);
  for (const auto& block : made) ASSERT_TRUE(chain::testing::accept(**a.chain, a.db, block));
  for (PayloadNode* n : {&a, &b, &c}) ASSERT_TRUE(n->node->start());

  std::jthread ab = dial(*b.node, *a.node);
  b.log.wait_for(synced_line(20));
  std::jthread bc = dial(*c.node, *b.node);
  c.log.wait_for(synced_line(20));
  for (const auto& block : made) {
    EXPECT_TRUE(b.applied(block.block.header.hash_le()));
    EXPECT_TRUE(c.applied(block.block.header.hash_le()));
  }

  // As the miner does: store, announce, push the payload.
  made.push_back(factory.child(made.back().block));
  const hash::Hash late = made.back().block.header.hash_le();
  ASSERT_TRUE(chain::testing::accept(**a.chain, a.db, made.back()));
  a.node->broadcast_inv_block({}, late);
  a.node->broadcast_murok_native_block_sidecar(made.back().payload, late);
  c.log.wait_for(synced_line(21));
  EXPECT_EQ((*c.chain)->read()->head().value(), late);
  // The payload follows the block in B's answer.
  EXPECT_TRUE(common::testing::eventually([&] { return c.applied(late); }));
  for (PayloadNode* n : {&c, &b}) n->node->stop();
  ab.join();
  bc.join();
  a.node->stop();
}

// Ring payloads are stored first and applied in chain order: one for a block above a missing
// payload waits, and is applied when the missing one comes. One that does not match its known
// block's commitment is not stored, not even over a matching one held and not yet applied; nor is
// one that would replace an applied one.
TEST(BlockHandling, RingPayloadsAreStoredThenAppliedInChainOrder) {
  chain::testing::RingBlockFactory factory(chain::testing::easy_params());
  PayloadNode n(factory.blocks().params());
  const wire::BlockV1 genesis = factory.genesis();
  ASSERT_TRUE((*n.chain)->store_block(genesis));
  const std::vector<chain::testing::RingBlock> made = factory.mint_chain(genesis, 3);
  ASSERT_TRUE(chain::testing::accept(**n.chain, n.db, made[0]));  // applied with its block
  ASSERT_TRUE((*n.chain)->store_block(made[1].block));            // payloads not here yet
  ASSERT_TRUE((*n.chain)->store_block(made[2].block));
  const auto hash = [&](std::size_t i) { return made[i].block.header.hash_le(); };
  const auto sidecar = [&](std::size_t block, std::size_t payload) {
    return n.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(hash(block), made[payload].payload));
  };
  const Bytes first_payload = n.stored_payload(hash(0)).value();
  run_scripted(*n.node, concat({n.handshake(), sidecar(0, 1),
                                n.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(hash(0), {})),
                                sidecar(2, 1), sidecar(2, 2), sidecar(2, 1)}));
  EXPECT_EQ(n.stored_payload(hash(0)), first_payload) << "an applied payload stays";
  EXPECT_EQ(n.stored_payload(hash(2)), chain::encode_ring_block_payload(made[2].payload)) << "the matching one, kept";
  EXPECT_FALSE(n.applied(hash(2))) << "waits for the payload below it";
  run_scripted(*n.node, concat({n.handshake(), sidecar(1, 1)}));
  EXPECT_TRUE(n.applied(hash(1)));
  EXPECT_TRUE(n.applied(hash(2)));
  for (const auto& line : n.events.with("peer closed ")) EXPECT_TRUE(line.ends_with("banscore=0")) << line;
}

// A block dated beyond the allowed drift is not stored, costs its sender nothing and is not
// announced; one within it is stored and announced, and with a drift of 0 every block is. (The
// chain's next block must be dated after the median of the last eleven, so a block stored far
// ahead would hold the time, and the difficulty, of the blocks after it.) Only a future block that
// shows its proof of work is remembered to be asked for again. A block completed from a compact
// block is judged as one sent whole.
TEST(BlockHandling, FutureBlocksAreNotStored) {
  struct Row {
    std::uint32_t drift;
    std::int64_t ahead;  // seconds beyond now plus the drift
    bool breaks_pow;
    bool stored;
    bool held_back;
  };
  const auto whole = [](NodeHarness& h, const wire::BlockV1& block) { return h.frame(cmd::kBlock, block.serialize()); };
  const auto compact = [](NodeHarness& h, const wire::BlockV1& block) {
    return concat({h.frame(cmd::kCmpctBlock, encode_cmpct_block(block.header.serialize(), {block.txs[0].txid()})),
                   h.frame(cmd::kBlockTxn, encode_block_txn(block.header.hash_le(), {block.txs[0].serialize(true)}))});
  };
  for (const auto& [path, send] : {std::pair{"whole", +whole}, std::pair{"compact", +compact}}) {
    for (const Row& row : {Row{7200, 7200, false, false, true}, Row{7200, 1, false, false, true},
                           Row{7200, 7200, true, false, false}, Row{0, 7200 * 3, false, true, false},
                           Row{7200, 0, false, true, false}, Row{7200, -60, false, true, false}}) {
      SCOPED_TRACE(::testing::Message() << path << " drift=" << row.drift << " ahead=" << row.ahead
                                        << " breaks_pow=" << row.breaks_pow);
      if (row.breaks_pow && std::string_view(path) == "compact") continue;  // refused as announced, for 10 points
      NodeHarness h(2);
      past_the_chain(h.clock);
      h.params().max_future_drift = row.drift;
      auto other = std::make_shared<testing::ScriptedConn>();
      testing::register_ready_peer(h.node(), "10.0.0.1:1", other, true);
      chain::testing::ChildOptions options;
      options.time = std::uint32_t(h.clock.now().unix_seconds() + row.drift + row.ahead);
      wire::BlockV1 block = h.factory().child(h.chain_blocks.back(), options);
      if (row.breaks_pow) {
        block.header.nonce = 0;
        while (pow::validate_header_pow(block.header, h.params())) ++block.header.nonce;
      }
      run_scripted(h.node(), concat({h.handshake(), send(h, block)}));
      EXPECT_EQ(h.log.with(synced_line(2)).size(), row.stored ? 1u : 0u);
      EXPECT_EQ(h.chain().read()->get_bi(block.header.hash_le()).value().has_value(), row.stored);
      ASSERT_TRUE(testing::drained(h.node(), "10.0.0.1:1"));
      EXPECT_EQ(announced(*other, block.header.hash_le()), row.stored);
      EXPECT_EQ(closed(h.events).second, "0");
      EXPECT_EQ(h.log.with("[Sync] future block held back").size(), row.held_back ? 1u : 0u);
    }
  }
}

// A future block turned away is asked for again, over a loopback connection, once the clock has
// brought its time within the drift, and is stored when the peer sends it again; then it is no
// longer asked for.
TEST(BlockHandling, FutureBlockIsAskedForAgainOnceItsTimeComes) {
  NodeHarness h(2);
  past_the_chain(h.clock);
  h.params().max_future_drift = 7200;
  chain::testing::ChildOptions options;
  options.time = std::uint32_t(h.clock.now().unix_seconds() + 7200 + 600);
  const wire::BlockV1 block = h.factory().child(h.chain_blocks.back(), options);
  const Hash hash = block.header.hash_le();
  auto pair = testing::socket_pair();
  std::jthread serve = testing::serve(h.node(), pair.near, /*inbound=*/true);
  // The peer's own request after the block: its answer comes once the block is handled.
  const Bytes probe = h.frame(cmd::kGetData, encode_inv({{kInvBlock, h.chain_blocks[0].header.hash_le()}}));
  ASSERT_TRUE(pair.far->write(concat({h.handshake(), h.frame(cmd::kBlock, block.serialize()), probe})));
  EXPECT_EQ(testing::asked_until(*pair.far, cmd::kBlock), std::vector<InvVector>{});
  EXPECT_EQ(h.log.with("[Sync] future block held back").size(), 1u);
  EXPECT_FALSE(h.chain().read()->get_bi(hash).value());

  h.clock.wait_for_sleepers(2);  // the connection's timer and its header poller
  h.clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(testing::asked_until(*pair.far, cmd::kGetHeaders), std::vector<InvVector>{}) << "not yet within the drift";
  h.clock.set_wall(h.clock.now() + std::chrono::seconds(600));
  h.clock.wait_for_sleepers(2);
  h.clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(testing::asked_until(*pair.far, cmd::kGetHeaders), (std::vector<InvVector>{{kInvBlock, hash}}));
  ASSERT_TRUE(pair.far->write(concat({h.frame(cmd::kBlock, block.serialize()), probe})));
  testing::asked_until(*pair.far, cmd::kBlock);
  EXPECT_EQ(h.chain().read()->head().value(), hash);
  // Stored, it is not asked for again: not at the next poll, nor once the minute has passed.
  for (int poll = 0; poll < 5; ++poll) {
    h.clock.wait_for_sleepers(2);
    h.clock.advance(std::chrono::seconds(15));
    EXPECT_EQ(testing::asked_until(*pair.far, cmd::kGetHeaders), std::vector<InvVector>{}) << "poll " << poll;
  }
  pair.far->close();
  serve.join();
  EXPECT_EQ(closed(h.events).second, "0");
}

// A transaction whose inputs carry the given witness extensions, one each.
wire::TxV1 with_witness_exts(std::vector<Bytes> exts) {
  wire::TxV1 tx = spend_tx();
  tx.tx_in.clear();
  for (Bytes& ext : exts) {
    wire::TxIn& in = tx.tx_in.emplace_back();
    in.previous_out_point = {hash::Hash{0x01}, std::uint32_t(tx.tx_in.size())};
    in.witness_ext = std::move(ext);
  }
  return tx;
}

Bytes ring_record() {
  common::ByteWriter out;
  wire::write_tlv(out, wire::kTlvHybridRing, wire::testing::valid_ring());
  return out.take();
}

// Refused blocks cost what the refusal says about them: an unknown parent, a block already stored
// and the node's own store failing cost nothing; an unparsable block costs 25; a block that breaks
// a rule (its Merkle root, a key image twice in it, a record type twice in a witness, or sent again
// after it was refused) costs 60, and the second such refusal ends the connection with a hard ban.
TEST(BlockHandling, RefusalsCostByKind) {
  const auto child = [](NodeHarness& h, std::vector<wire::TxV1> extra) {
    chain::testing::ChildOptions options;
    options.extra_txs = std::move(extra);
    return h.factory().child(h.chain_blocks.back(), options);
  };
  struct Row {
    std::string name;
    std::function<std::vector<Bytes>(NodeHarness&)> blocks;  // "block" payloads, in order
    std::pair<std::string, std::string> closed;              // reason and score
  };
  const Row rows[] = {
      {"unknown parent, then an unparsable block",
       [](NodeHarness& h) {
         return std::vector<Bytes>{h.factory().child(h.factory().child(h.chain_blocks.back())).serialize(), {1, 2, 3}};
       },
       {"read_err:EOF", "25"}},
      {"broken merkle root twice",
       [](NodeHarness& h) {
         wire::BlockV1 bad = h.factory().child(h.chain_blocks.back());
         bad.header.merkle_root[0] ^= 1;
         bad.header.nonce = pow::first_valid_nonce(bad.header).value();  // only the merkle check refuses it
         return std::vector<Bytes>{bad.serialize(), bad.serialize()};
       },
       {"consensus_invalid_block", "120"}},
      {"a key image twice in one block, then that block again",
       [&](NodeHarness& h) {
         const Bytes twice = child(h, {with_witness_exts({ring_record(), ring_record()})}).serialize();
         return std::vector<Bytes>{twice, twice};
       },
       {"consensus_invalid_block", "120"}},
      {"a record type twice in one witness",
       [&](NodeHarness& h) {
         return std::vector<Bytes>{child(h, {with_witness_exts({concat({ring_record(), ring_record()})})}).serialize()};
       },
       {"read_err:EOF", "60"}},
      {"a block already stored", [](NodeHarness& h) { return std::vector<Bytes>{h.chain_blocks.back().serialize()}; },
       {"read_err:EOF", "0"}},
      {"a store that fails to write",
       [&](NodeHarness& h) {
         h.refuse_next_write();
         return std::vector<Bytes>{child(h, {}).serialize()};
       },
       {"read_err:EOF", "0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h(2);
    past_the_chain(h.clock);
    Bytes script = h.handshake();
    for (const Bytes& block : row.blocks(h)) script = concat({script, h.frame(cmd::kBlock, block)});
    run_scripted(h.node(), script);
    EXPECT_EQ(closed(h.events), row.closed);
    EXPECT_EQ(h.node().is_hard_banned("198.51.100.7", "198.51.100"), row.closed.second == "120");
    if (row.name == "a store that fails to write") {
      const auto own = h.log.with("[Sync] block not taken, own failure peer=198.51.100.7:28444 block=");
      ASSERT_EQ(own.size(), 1u);
      EXPECT_TRUE(own[0].ends_with("err=injected write failure")) << own[0];
    }
  }
}

// A block committing to a ring payload that has not arrived asks its sender once for the block and
// its payload, as a request of this node: the answer, block and payload, passes though the peer
// has spent its whole message allowance, while a message of its own then costs points.
TEST(BlockHandling, MissingPayloadAsksForAReplayWhoseAnswerPasses) {
  NodeHarness h(2);
  past_the_chain(h.clock);
  const std::string commitment(64, 'a');
  chain::testing::ChildOptions options;
  options.coinbase_text = std::string(chain::kRingPayloadTag) + commitment;
  const wire::BlockV1 block = h.factory().child(h.chain_blocks.back(), options);
  const Hash hash = block.header.hash_le();
  Bytes spent;  // the rest of the 400 messages, after the handshake's two and the block
  for (int i = 0; i < 397; ++i) spent = concat({spent, h.frame("nothing")});
  const Bytes whole = h.frame(cmd::kBlock, block.serialize());
  const Bytes payload = h.frame(cmd::kBlockMurokNative, encode_murok_native_block_sidecar(hash, {}));
  const auto s =
      run_scripted(h.node(), concat({h.handshake(), whole, spent, whole, payload, h.frame(cmd::kInv, encode_inv({}))}));
  const auto replays = h.log.with("[MurokNative][PayloadSync] requesting block replay");
  ASSERT_FALSE(replays.empty());
  EXPECT_NE(replays[0].find("reason=missing_payload_for_committed_block:" + commitment), std::string::npos);
  const auto asked = getdata_items(s.sent());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), (InvVector{kInvBlock, hash}));
  EXPECT_EQ(closed(h.events), (std::pair<std::string, std::string>{"read_err:EOF", "25"})) << "the inventory alone";
}

// Announced headers queue their unknown blocks: whole when more than 16 below the announced tip,
// as compact blocks nearer; known and future ones are skipped, and the remote tip estimate is the
// first parent's height plus the count.
TEST(HeaderHandling, UnknownHeadersAreFetchedWholeFarBelowTheTipAndCompactNearIt) {
  NodeHarness h(30);
  past_the_chain(h.clock);
  h.params().max_future_drift = 3600;
  std::vector<wire::BlockV1> blocks = h.chain_blocks;
  while (blocks.size() < 50) blocks.push_back(h.factory().child(blocks.back()));
  chain::testing::ChildOptions future;
  future.time = std::uint32_t(h.clock.now().unix_seconds() + 7200);
  blocks.push_back(h.factory().child(blocks.back(), future));
  const std::vector<wire::BlockV1> announced(blocks.begin() + 10, blocks.end());  // 20 known, 20 new, 1 future
  const auto s = run_scripted(h.node(), concat({h.handshake(), h.frame(cmd::kHeaders, encode_headers(headers_of(announced)))}));
  std::vector<InvVector> wanted;
  for (std::size_t i = 30; i < 50; ++i) {  // 30 to 33 lie more than 16 below the tip of 50
    wanted.push_back({i < 34 ? kInvBlock : kInvCmpctBlock, blocks[i].header.hash_le()});
  }
  EXPECT_EQ(getdata_items(s.sent()), wanted);
  EXPECT_EQ(h.node().sync_snapshot().remote_tip, 9 + 41);
  EXPECT_TRUE(h.node().sync_snapshot().last_headers_at);
}

// Seed following on an outbound connection: local tip 29 (its blocks accepted one by one, so that
// they can be rewound) forked at 19 by an announced branch; the gate is 0.7. The rewind is said as
// what it did: "rewound" once it happened, also when it reached the fork and then failed to forget
// the blocks above it, or refused (by a reorganisation limit of 5 blocks) once, not tried again for
// the same answer sent twice, the download not restarted. An answer that starts below the fork, as
// one to a sparse locator does, rewinds to the real fork, not to its first parent, and to nothing
// when the fork's record cannot be read. An answer that runs on from this node's own tip forks
// nowhere: it rewinds nothing.
TEST(HeaderHandling, SeedFollowingRewindSaysWhatItDidForAHeavierValidBranchOfATrustedSeedOnly) {
  // What the store refuses while the answer is handled.
  enum class Refused { nothing, purge, fork_record };
  struct Row {
    const char* name;
    bool trusted;
    std::size_t branch;        // headers after the fork at 19
    std::int64_t remote_tip;   // noted before the headers
    std::uint64_t max_lag;
    bool breaks_pow;
    std::string line;          // expected log line part ("" for none of the three)
    std::int64_t tip_after;
    std::size_t shared = 0;  // canonical headers below the fork the answer starts with
    std::optional<std::int64_t> reorg_limit = std::nullopt;
    std::size_t answers = 1;  // times the same answer is sent
    std::size_t past_tip = 0;  // in place of a branch: this node's chain to its tip, then as many headers on
    bool prune = false;        // the rewind forgets the blocks above the fork
    Refused refused = Refused::nothing;
  };
  const Row rows[] = {
      {"far behind", true, 11, 1000, 0, false,
       "[Sync] IBD in progress, skipping aggressive reorg progress=0.03 "
       "local_tip=29 remote_tip=1000",
       29},
      {"trusted heavier", true, 11, 0, 0, false, "[Reorg] seed divergence: rewound tip 29 -> fork 19 prune=false", 19},
      {"sparse locator", true, 11, 0, 0, false, "[Reorg] seed divergence: rewound tip 29 -> fork 19 prune=false", 19,
       10},
      {"refused by the limit", true, 11, 0, 0, false,
       "[Reorg] seed divergence: rewind tip 29 -> fork 19 refused: reorg too deep prune=false", 29, 0, 5, 2},
      {"untrusted", false, 11, 0, 0, false, "", 29},
      {"lighter", true, 3, 0, 0, false, "", 29},
      {"bad pow", true, 11, 0, 0, true, "", 29},
      {"lag", true, 11, 39, 5, false,
       "[Sync] near-tip requirement not met, skipping reorg lag=10 max_lag=5 "
       "local_tip=29 remote_tip=39",
       29},
      {.name = "continues past the tip", .trusted = true, .branch = 0, .remote_tip = 0, .max_lag = 0,
       .breaks_pow = false, .line = "", .tip_after = 29, .shared = 10, .past_tip = 2},
      {.name = "purge refused", .trusted = true, .branch = 11, .remote_tip = 0, .max_lag = 0, .breaks_pow = false,
       .line = "[Reorg] seed divergence: rewound tip 29 -> fork 19 prune=true peer=198.51.100.7:28444 "
               "purge_err=injected write failure",
       .tip_after = 19, .prune = true, .refused = Refused::purge},
      {.name = "fork record unreadable", .trusted = true, .branch = 11, .remote_tip = 0, .max_lag = 0,
       .breaks_pow = false, .line = "", .tip_after = 29, .shared = 10, .refused = Refused::fork_record},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h(1, row.trusted ? std::vector<std::string>{"198.51.100.7"} : std::vector<std::string>{}, {},
                  row.reorg_limit);
    past_the_chain(h.clock);
    std::vector<wire::BlockV1> local = h.chain_blocks;
    while (local.size() < 30) {
      local.push_back(h.factory().child(local.back()));
      ASSERT_TRUE(h.chain().store_block(local.back()));
    }
    h.node().settings().sync_follow_seed = true;
    h.node().settings().sync_reorg_gate = 0.7;
    h.node().settings().sync_reorg_max_lag = row.max_lag;
    h.node().settings().sync_prune_detached = row.prune;
    h.node().note_remote_tip(row.remote_tip);
    std::vector<wire::BlockV1> branch{local[19]};
    if (row.past_tip > 0) {
      branch.assign(local.begin() + 19, local.end());
      while (branch.size() < 11 + row.past_tip) branch.push_back(h.factory().child(branch.back()));
    } else {
      chain::testing::ChildOptions sibling;
      sibling.tag = 7;
      while (branch.size() <= row.branch) branch.push_back(h.factory().child(branch.back(), sibling));
    }
    branch.erase(branch.begin());
    if (row.breaks_pow) {  // the last header, so that the branch still links up
      branch.back().header.nonce = 0;
      while (pow::validate_header_pow(branch.back().header, h.params())) ++branch.back().header.nonce;
    }
    branch.insert(branch.begin(), local.begin() + 20 - std::ptrdiff_t(row.shared), local.begin() + 20);
    const Bytes answer = h.frame(cmd::kHeaders, encode_headers(headers_of(branch)));
    Bytes script = h.handshake();
    for (std::size_t i = 0; i < row.answers; ++i) script = concat({script, answer});
    if (row.refused == Refused::purge) h.store_backend().refuse_batches_deleting(dbkeys::kBlockIndexPrefix);
    if (row.refused == Refused::fork_record) {
      h.store_backend().refuse_reads_under(dbkeys::block_index(local[19].header.hash_le()));
    }
    const auto s = run_scripted(h.node(), script, false);
    EXPECT_EQ(h.log.with("[Reorg]").size(), row.line.starts_with("[Reorg]") ? 1u : 0u)
        << ::testing::PrintToString(h.log.with("[Reorg]"));
    for (const char* part : {"[Sync] IBD in progress", "[Reorg] seed divergence", "[Sync] near-tip"}) {
      const bool expected = !row.line.empty() && row.line.starts_with(part);
      ASSERT_EQ(h.log.with(part).size(), expected ? 1u : 0u) << part;
      if (expected) {
        EXPECT_NE(h.log.with(part)[0].find(row.line), std::string::npos) << h.log.with(part)[0];
      }
    }
    EXPECT_EQ(h.chain().read()->tip_height().value(), row.tip_after);
    // The download starts at the handshake, but not from a locator the store cannot read (it walks
    // through the fork's record), and restarts after a rewind.
    const std::size_t getblocks = row.refused == Refused::fork_record ? 0 : row.tip_after == 19 ? 2 : 1;
    EXPECT_EQ(s.sent(cmd::kGetBlocks).size(), getblocks) << "the download restarts after a rewind";
    EXPECT_EQ(h.node().sync_snapshot().last_headers_at.has_value(), row.max_lag == 0)
        << "a seed too far ahead is ignored whole";
  }
}

// Compact blocks: the missing transactions are asked for once, sorted; an answer that leaves one
// missing gives up for the whole block; a complete answer stores the block.
TEST(CompactBlocks, MissingTransactionsAreFetchedThenAssembled) {
  NodeHarness h(2);
  past_the_chain(h.clock);
  chain::testing::ChildOptions two;
  two.extra_txs.push_back(spend_tx());
  const wire::BlockV1 partial = h.factory().child(h.chain_blocks.back(), two);
  const wire::BlockV1 whole = h.factory().child(h.chain_blocks.back());
  const auto ids = [](const wire::BlockV1& block) {
    std::vector<Hash> txids;
    for (const auto& tx : block.txs) txids.push_back(tx.txid());
    return txids;
  };
  const auto compact = [&](const wire::BlockV1& block) {
    return h.frame(cmd::kCmpctBlock, encode_cmpct_block(block.header.serialize(), ids(block)));
  };
  const auto s = run_scripted(
      h.node(),
      concat({h.handshake(), compact(partial),
              h.frame(cmd::kBlockTxn, encode_block_txn(partial.header.hash_le(), {partial.txs[1].serialize(true)})),
              compact(whole),
              h.frame(cmd::kBlockTxn, encode_block_txn(whole.header.hash_le(), {whole.txs[0].serialize(true)}))}));
  std::vector<Hash> sorted = ids(partial);
  std::ranges::sort(sorted);
  const auto asked = s.sent(cmd::kGetBlockTxn);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(decode_get_block_txn(asked[0].payload).value(), (BlockTxnRequest{partial.header.hash_le(), sorted}));
  EXPECT_EQ(decode_get_block_txn(asked[1].payload).value(), (BlockTxnRequest{whole.header.hash_le(), ids(whole)}));
  EXPECT_EQ(getdata_items(s.sent()), (std::vector<InvVector>{{kInvBlock, partial.header.hash_le()}}));
  EXPECT_EQ(h.log.with(synced_line(2)).size(), 1u);
  EXPECT_EQ(h.chain().read()->head().value(), whole.header.hash_le());
}

// A compact block that no block could match makes no record and costs 10 points; a transaction
// beyond the peer's budget costs 20, keeps the connection, and gives up for the whole block once;
// a coinbase is not charged.
TEST(CompactBlocks, RefusedAnnouncementsAndBudgets) {
  NodeHarness h(2);
  past_the_chain(h.clock);
  wire::BlockV1 weak = h.factory().child(h.chain_blocks.back());
  while (pow::validate_header_pow(weak.header, h.params())) ++weak.header.nonce;
  const auto s = run_scripted(
      h.node(), concat({h.handshake(),
                        h.frame(cmd::kCmpctBlock, encode_cmpct_block(weak.header.serialize(), {weak.txs[0].txid()})),
                        h.frame(cmd::kCmpctBlock, encode_cmpct_block(h.chain_blocks.back().header.serialize(),
                                                                     std::vector<Hash>(wire::kMaxBlockTxs + 1)))}));
  EXPECT_TRUE(s.sent(cmd::kGetBlockTxn).empty());
  EXPECT_EQ(closed(h.events).second, "20");

  NodeHarness g(2);
  past_the_chain(g.clock);
  g.params().verify_budget_max = 1;
  g.params().verify_budget_refill_per_s = 1;
  chain::testing::ChildOptions two;
  two.extra_txs.push_back(spend_tx());
  const wire::BlockV1 block = g.factory().child(g.chain_blocks.back(), two);
  const wire::BlockV1 lone = g.factory().child(g.chain_blocks.back());  // its coinbase alone
  const Hash hash = block.header.hash_le();
  const auto t = run_scripted(
      g.node(),
      concat({g.handshake(),
              g.frame(cmd::kCmpctBlock, encode_cmpct_block(block.header.serialize(), {block.txs[0].txid(), block.txs[1].txid()})),
              g.frame(cmd::kBlockTxn, encode_block_txn(hash, {Bytes{0xFF}, block.txs[0].serialize(true),
                                                              block.txs[1].serialize(true)})),
              g.frame(cmd::kBlockTxn, encode_block_txn(hash, {block.txs[1].serialize(true)})),
              g.frame(cmd::kCmpctBlock, encode_cmpct_block(lone.header.serialize(), {lone.txs[0].txid()})),
              g.frame(cmd::kBlockTxn, encode_block_txn(lone.header.hash_le(), {lone.txs[0].serialize(true)}))}));
  EXPECT_EQ(getdata_items(t.sent()), (std::vector<InvVector>{{kInvBlock, hash}}));
  EXPECT_EQ(closed(g.events), (std::pair<std::string, std::string>{"read_err:EOF", "20"}));
  EXPECT_EQ(g.log.with(synced_line(2)).size(), 1u) << "the coinbase-only block completes on an empty budget";
}

}  // namespace
}  // namespace tarvel::p2p
