// What a node owes its peers stays bounded for the whole node: a frame for many peers is one copy
// they share, a peer's locator requests wait for room as its block requests do, a peer that stops
// taking what it is owed is dropped when the idle timeout says, and a connection that another one
// replaces under its remote address is closed. Every frame to a peer is queued, whoever sends it,
// so no caller waits for the peer to read; the pool push alone waits, for room.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "common/clock_test_support.h"
#include "common/hex.h"
#include "common/thread_state_test_support.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/mempool/tx_cost.h"

namespace tarvel::p2p {
namespace {

using chain::testing::RingBlockFactory;
using common::Bytes;
using muroknative::MurokNativeTxV1;
using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::PayloadNode;
using testing::PlayedPeer;

// A node with a ring pool over a chain of the mint ring (genesis and 64 mint blocks).
struct RingRelay {
  RingRelay() : factory(chain::testing::easy_params()), n(factory.blocks().params(), {.ring_pool = true}) {
    genesis = factory.genesis().header.hash_le();
    ring_tip = chain::testing::accept_mint_ring(**n.chain, n.db, factory);
  }

  RingBlockFactory factory;
  PayloadNode n;
  hash::Hash genesis{};
  wire::BlockV1 ring_tip;
};

// Reads and drops what reaches the peer's end `far` until the connection ends, or the thread is
// stopped (which closes `far`): the peer's socket never fills, so what the node's end took is what
// a test let it take.
std::jthread drain(std::shared_ptr<Conn> far) {
  return std::jthread([far = std::move(far)](std::stop_token stop) {
    std::stop_callback closing(stop, [&] { far->close(); });
    std::array<std::uint8_t, 64 * 1024> buffer{};
    while (far->read_some(buffer)) {
    }
  });
}

// The payloads of the `command` frames among `frames`, in order.
std::vector<Bytes> payloads_of(const std::vector<Frame>& frames, std::string_view command) {
  std::vector<Bytes> found;
  for (const Frame& frame : frames) {
    if (frame.command_text() == command) found.push_back(frame.payload);
  }
  return found;
}

// Frames as (command, payload).
using Sent = std::vector<std::pair<std::string, Bytes>>;

// Frames as a failure shows them: each command with its transaction's id, or its payload's bytes.
std::string shown(const Sent& frames) {
  std::string text;
  for (const auto& [command, payload] : frames) {
    const auto tx = command == cmd::kTxMurokNative ? muroknative::parse_murok_native_tx(payload)
                                                   : common::fail("not a transaction");
    text += "\n  " + command + " " + common::to_hex(tx ? common::ByteSpan(muroknative::tx_id(tx->tx)) : payload);
  }
  return text;
}

// Three peers that read nothing and one that reads; the node relays five ring transfers, each
// submission returning without waiting for the held peers. Each held writer is held in the first
// transfer's frame, and the three lie at one place: the queues share one copy, while what each peer
// is owed counts all five whole (a held peer owed nothing has no write to wait for: the test ends).
// The reading peer gets every transfer in order; once released, so does each held one.
TEST(WhatPeersAreOwed, ARelayedFrameIsOneCopyEveryPeerGetsInOrder) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  PlayedPeer first(n), second(n), third(n), reading(n);
  const std::array<PlayedPeer*, 3> held = {&first, &second, &third};
  testing::ReleaseOnExit release_first{*first.held}, release_second{*second.held}, release_third{*third.held};
  for (PlayedPeer* peer : {&first, &second, &third, &reading}) peer->shake_hands();
  for (PlayedPeer* peer : held) peer->held->hold();

  std::vector<Bytes> relayed;
  std::uint64_t relayed_bytes = 0;
  for (std::uint32_t tag = 1; tag <= 5; ++tag) {
    const MurokNativeTxV1 tx = RingBlockFactory::transfer(970'000 + tag);
    const auto submit = [&] { EXPECT_TRUE(n.node->submit_murok_native_tx(tx)); };
    ASSERT_TRUE(testing::goes_on("a submission's relay", {&first, &second, &third}, submit)) << "transfer " << tag;
    relayed.push_back(muroknative::serialize_full(tx));
    relayed_bytes += n.frame(cmd::kTxMurokNative, relayed.back()).size();
  }
  for (PlayedPeer* peer : held) {
    ASSERT_EQ(n.node->owed_to(peer->remote), relayed_bytes) << "owed to held peer " << peer->remote;
    EXPECT_EQ(peer->held->wait_held(), n.frame(cmd::kTxMurokNative, relayed.front()));
  }
  EXPECT_EQ(first.held->held_at(), second.held->held_at()) << "one copy of the frame";
  EXPECT_EQ(first.held->held_at(), third.held->held_at()) << "one copy of the frame";
  EXPECT_EQ(payloads_of(reading.read_until(cmd::kTxMurokNative, 5), cmd::kTxMurokNative), relayed);

  for (PlayedPeer* peer : held) {
    peer->held->release();
    EXPECT_EQ(payloads_of(peer->read_until(cmd::kTxMurokNative, 5), cmd::kTxMurokNative), relayed);
  }
}

// A peer that reads nothing and asks for headers from genesis ten times a second is owed at most
// the answer limit and one answer: the requests beyond wait, and of them only the newest. Once it
// reads, it gets the answers queued and then that newest one, built as the chain is then (a block
// stored meanwhile included), and nothing more.
TEST(WhatPeersAreOwed, LocatorRequestsWaitForRoomAndOnlyTheNewestWaits) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  std::vector<Header80> after_genesis = (*n.chain)->headers_after_locator(std::vector{relay.genesis}, 2'000).value();
  const std::uint64_t answer = n.frame(cmd::kHeaders, encode_headers(after_genesis)).size();
  const std::uint64_t limit = answer * 5 / 2;  // three answers owed at once
  n.node->settings().peer_answer_limit = std::int64_t(limit);

  PlayedPeer peer(n);
  testing::ReleaseOnExit release{*peer.held};
  peer.shake_hands();
  peer.held->hold();
  const Bytes from_genesis = n.frame(cmd::kGetHeaders, encode_get_headers({relay.genesis}, {}));
  for (std::size_t asked = 1; asked <= 30; ++asked) {
    n.clock.advance(milliseconds(100));
    peer.send(from_genesis, cmd::kGetHeaders, asked);
    EXPECT_LE(n.node->owed_to(peer.remote), limit + answer) << "after request " << asked;
  }
  const chain::testing::RingBlock next = relay.factory.child(relay.ring_tip);
  ASSERT_TRUE(chain::testing::accept(**n.chain, n.db, next));

  peer.held->release();
  // Each answer as the number of its headers and the hash of its last.
  const auto reach = [](const std::vector<Header80>& headers) {
    return std::pair{headers.size(), common::to_hex(pow::HeaderV1::parse(headers.back()).hash_le())};
  };
  std::vector<std::pair<std::size_t, std::string>> answers;
  for (const Bytes& payload : payloads_of(peer.read_until(cmd::kHeaders, 4), cmd::kHeaders)) {
    answers.push_back(reach(decode_headers(payload).value()));
  }
  const auto queued = reach(after_genesis);
  after_genesis.push_back(next.block.header.serialize());
  EXPECT_EQ(answers, (std::vector{queued, queued, queued, reach(after_genesis)}))
      << "three answers queued, then the newest, built once there was room";

  // Asked again from the new tip: the next "headers" is the empty answer to that, none before it.
  peer.send(n.frame(cmd::kGetHeaders, encode_get_headers({next.block.header.hash_le()}, {})), cmd::kGetHeaders, 31);
  EXPECT_EQ(payloads_of(peer.read_until(cmd::kHeaders), cmd::kHeaders), std::vector<Bytes>{encode_headers({})});
}

// A peer that takes part of a large answer and then nothing more, just after its connection's timer
// went to sleep until the idle deadline, though it goes on sending, is dropped with "write_stalled"
// within a minute after the idle timeout has passed since it took its last byte. A peer that takes
// a little every minute is never dropped. The clock moves a minute at a time, each step done once
// every timer and poller has had its turn.
TEST(WhatPeersAreOwed, APeerThatStopsTakingIsDroppedWithinAMinuteAfterTheIdleTimeout) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  PlayedPeer stopping(n), slow(n);
  testing::ReleaseOnExit release_stopping{*stopping.held}, release_slow{*slow.held};
  stopping.shake_hands();
  slow.shake_hands();
  const std::string dropped = "peer closed remote=" + stopping.remote;
  // Each connection's timer and header poller sleep on the clock; the stopping peer's leave once it
  // is dropped, when its closing line is written.
  const auto minute_passes = [&] {
    n.clock.advance(minutes(1));
    ASSERT_TRUE(common::testing::eventually([&] {
      return n.events.with(dropped).empty() ? n.clock.settled(4) : n.clock.settled(2);
    }));
  };
  minute_passes();  // the handshake deadline: each timer now sleeps until its idle deadline

  const std::jthread draining_stopping = drain(stopping.far), draining_slow = drain(slow.far);
  stopping.held->hold();
  stopping.held->let_through(64 * 1024);
  slow.held->hold();
  // The last mint block asked for 2,000 times: megabytes of answers.
  const Bytes asked =
      n.frame(cmd::kGetData, encode_inv(std::vector<InvVector>(2'000, {kInvBlock, relay.ring_tip.header.hash_le()})));
  stopping.send(asked, cmd::kGetData);
  slow.send(asked, cmd::kGetData);
  (void)stopping.held->wait_held();  // 64 KiB taken of the first write, which waits for the rest
  const auto last_taken = n.clock.steady_now();

  const Bytes keep_alive = n.frame(cmd::kAddr, encode_addr({{Bytes{203, 0, 113, 9}, 28444}}));
  for (int minute = 1; minute <= 25; ++minute) {
    const std::uint64_t slow_took = slow.held->bytes_accepted();
    slow.held->let_through(16 * 1024);
    ASSERT_TRUE(common::testing::eventually([&] { return slow.held->bytes_accepted() == slow_took + 16 * 1024; }));
    minute_passes();
    if (minute % 4 == 0) {
      if (n.events.with(dropped).empty()) stopping.send(keep_alive, cmd::kAddr, std::size_t(minute / 4));
      slow.send(keep_alive, cmd::kAddr, std::size_t(minute / 4));
    }
  }
  const std::vector<std::string> closed = n.events.with(dropped);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed.front().find(" reason=write_stalled owed="), std::string::npos) << closed.front();
  const auto dropped_after = n.events.times_of(dropped).front() - last_taken;
  EXPECT_GE(dropped_after, minutes(10));
  EXPECT_LE(dropped_after, minutes(11)) << "dropped " << std::chrono::duration_cast<minutes>(dropped_after).count()
                                        << " minutes after its last byte";
  EXPECT_TRUE(n.events.with("peer closed remote=" + slow.remote).empty());
  EXPECT_EQ(n.node->peer_addrs(), std::vector{slow.remote});
}

// Every frame to a peer that reads nothing is queued, and its caller goes on. With the peer's writes
// held and what it is owed under the answer limit, each of these returns and grows what the peer is
// owed by its frame, each once the one before is queued: the relay of a transaction another peer
// sends (on that peer's reader), the relay of one submitted here, a block request, a rebroadcast
// (which counts the peer as sent), and the pool push that the peer's locator at the tip starts on a
// task of its own (behind the locator's answer). Once the peer reads, the frames arrive in that
// order.
TEST(QueuePromises, EveryFrameToAPeerThatDoesNotReadIsQueuedAndItsCallerGoesOn) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  n.node->settings().peer_answer_limit = 16 * 1024 * 1024;  // the push finds room behind the frames before it
  PlayedPeer source(n), peer(n);
  const testing::CloseOnExit close_on_exit{*peer.held};  // fails a write that waits on the peer
  source.shake_hands();
  peer.shake_hands();
  const std::jthread draining_source = drain(source.far);
  peer.held->hold();

  const MurokNativeTxV1 relayed = RingBlockFactory::full_size_transfer(990'001);
  const MurokNativeTxV1 submitted = RingBlockFactory::full_size_transfer(990'002);
  const MurokNativeTxV1& pushed_first =
      muroknative::tx_id(relayed) < muroknative::tx_id(submitted) ? relayed : submitted;  // ascending ids
  const hash::Hash asked_block{0x42};

  // The frames each step queues for the peer, in order, and what the peer is then owed.
  Sent queued;
  std::uint64_t owed = n.node->owed_to(peer.remote);
  ASSERT_EQ(owed, 0u);
  const auto then_queued = [&](std::string_view command, Bytes payload) {
    owed += n.frame(command, payload).size();
    queued.emplace_back(command, std::move(payload));
  };
  source.send(n.frame(cmd::kTxMurokNative, muroknative::serialize_full(relayed)), cmd::kTxMurokNative);
  then_queued(cmd::kTxMurokNative, muroknative::serialize_full(relayed));
  ASSERT_EQ(n.node->owed_to(peer.remote), owed) << "relayed from another peer";

  const auto submit = [&] { EXPECT_TRUE(n.node->submit_murok_native_tx(submitted)); };
  ASSERT_TRUE(testing::goes_on("a submission's relay", {&peer}, submit));
  then_queued(cmd::kTxMurokNative, muroknative::serialize_full(submitted));
  ASSERT_EQ(n.node->owed_to(peer.remote), owed) << "relayed from a submission";

  const auto ask_for_block = [&] {
    EXPECT_TRUE(n.node->request_blocks(peer.remote, *peer.held, std::span(&asked_block, 1)));
  };
  ASSERT_TRUE(testing::goes_on("a block request", {&peer}, ask_for_block));
  then_queued(cmd::kGetData, encode_inv({{kInvBlock, asked_block}}));
  ASSERT_EQ(n.node->owed_to(peer.remote), owed) << "a block request";

  common::Result<RebroadcastResult> rebroadcast = common::fail("not run");
  const auto rebroadcast_relayed = [&] { rebroadcast = n.node->rebroadcast_murok_native_tx(muroknative::tx_id(relayed)); };
  ASSERT_TRUE(testing::goes_on("a rebroadcast", {&peer}, rebroadcast_relayed));
  ASSERT_TRUE(rebroadcast) << rebroadcast.error().message();
  EXPECT_NE(std::ranges::find(rebroadcast->peers_sent, peer.remote), rebroadcast->peers_sent.end())
      << "the peer counts as sent";
  EXPECT_TRUE(rebroadcast->failed.empty());
  then_queued(cmd::kTxMurokNative, muroknative::serialize_full(relayed));
  ASSERT_EQ(n.node->owed_to(peer.remote), owed) << "a rebroadcast";

  peer.send(n.frame(cmd::kGetHeaders, encode_get_headers({relay.ring_tip.header.hash_le()}, {})), cmd::kGetHeaders);
  then_queued(cmd::kHeaders, encode_headers({}));
  then_queued(cmd::kTxMurokNative, muroknative::serialize_full(pushed_first));
  ASSERT_TRUE(common::testing::eventually([&] { return n.node->owed_to(peer.remote) >= owed; }))
      << "the pool push queued nothing: owed " << n.node->owed_to(peer.remote) << " of " << owed;
  ASSERT_EQ(n.node->owed_to(peer.remote), owed) << "the locator's answer and the pool push's first";

  peer.held->release();
  Sent arrived;
  for (const Frame& frame : peer.read_until(cmd::kTxMurokNative, 4)) {
    const std::string_view command = frame.command_text();
    if (command == cmd::kTxMurokNative || command == cmd::kGetData || command == cmd::kHeaders) {
      arrived.emplace_back(command, frame.payload);
    }
  }
  EXPECT_TRUE(arrived == queued) << "arrived:" << shown(arrived) << "\nqueued:" << shown(queued);
}

// The rebroadcast reports each peer as the frame it was handed went: of two peers, one reads and one
// holds its writes with its queue within one transaction frame of the most a peer may be owed (the
// transaction pooled first, the queue filled after). The reading one is among the peers sent; the
// held one, which the rebroadcast's own frame leaves owed too much, is dropped and listed as failed
// with the closed connection's text.
TEST(QueuePromises, ARebroadcastListsThePeerItsFrameDroppedAsFailed) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  PlayedPeer reading(n), held(n);
  reading.shake_hands();
  held.shake_hands();
  const std::jthread draining = drain(reading.far);
  held.held->hold();

  const MurokNativeTxV1 tx = RingBlockFactory::full_size_transfer(960'001);
  const std::uint64_t tx_frame = n.frame(cmd::kTxMurokNative, muroknative::serialize_full(tx)).size();
  const auto submit = [&] { EXPECT_TRUE(n.node->submit_murok_native_tx(tx)); };
  ASSERT_TRUE(testing::goes_on("a submission's relay", {&held}, submit));
  ASSERT_EQ(n.node->owed_to(held.remote), tx_frame);
  common::Status filled = common::fail("not run");
  const Bytes filler(kMostOwed - 2 * tx_frame + 1 - kFrameHeaderSize, 0x5A);
  const auto fill = [&] { filled = n.node->write_peer(held.remote, *held.held, cmd::kBlock, filler); };
  ASSERT_TRUE(testing::goes_on("filling the queue", {&held}, fill));
  ASSERT_TRUE(filled) << filled.error().message();
  ASSERT_EQ(n.node->owed_to(held.remote), kMostOwed - tx_frame + 1) << "one transaction frame more is too much";

  common::Result<RebroadcastResult> rebroadcast = common::fail("not run");
  const auto rebroadcast_tx = [&] { rebroadcast = n.node->rebroadcast_murok_native_tx(muroknative::tx_id(tx)); };
  ASSERT_TRUE(testing::goes_on("the rebroadcast", {&held}, rebroadcast_tx));
  ASSERT_TRUE(rebroadcast) << rebroadcast.error().message();
  EXPECT_EQ(rebroadcast->peers_attempted, 2u);
  EXPECT_EQ(rebroadcast->peers_sent, std::vector{reading.remote});
  EXPECT_EQ(rebroadcast->failed,
            (std::map<std::string, std::string>{{held.remote, "use of closed network connection"}}));
  const std::string closed = n.events.wait_for("peer closed remote=" + held.remote);
  EXPECT_NE(closed.find(" reason=write_stalled owed=" + std::to_string(kMostOwed + 1) + " "), std::string::npos)
      << closed;
}

// The pool push waits for room: four pooled ring transactions, each larger than the answer limit,
// offered to a peer whose writes are held. The push is paced on the node's clock, which is moved on
// by the push interval once for each; what the peer is owed stays under the limit and two
// transactions (the node's own small frames may come between). Once the peer reads, with the clock
// moved on again for each, every transaction arrives, in the push's order.
TEST(QueuePromises, ThePoolPushWaitsForRoom) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  constexpr std::uint64_t kAnswerLimit = 64 * 1024;
  n.node->settings().peer_answer_limit = std::int64_t(kAnswerLimit);
  std::vector<MurokNativeTxV1> pooled;
  for (std::uint32_t tag = 1; tag <= 4; ++tag) {
    pooled.push_back(RingBlockFactory::full_size_transfer(980'000 + tag));
    ASSERT_TRUE(n.node->submit_murok_native_tx(pooled.back()));
  }
  std::ranges::sort(pooled, {}, [](const MurokNativeTxV1& tx) { return muroknative::tx_id(tx); });  // the push's order
  std::uint64_t largest = 0;
  for (const MurokNativeTxV1& tx : pooled) {
    const std::uint64_t frame = n.frame(cmd::kTxMurokNative, muroknative::serialize_full(tx)).size();
    ASSERT_GT(frame, kAnswerLimit);
    largest = std::max(largest, frame);
  }
  // The push's pause after `tx`.
  const auto interval = [&](const MurokNativeTxV1& tx) {
    return ring_push_interval(n.params, n.node->verify_budgets(), muroknative::serialize_full(tx).size(),
                              mempool::compute_tx_cost(&tx, nullptr).value().total);
  };
  // The connection's timer and header poller, and the push, asleep on the clock until their next
  // turns: the push has queued a transaction and waits out its pause.
  const common::testing::PatienceStop patience;
  const auto push_asleep = [&] { return n.clock.wait_for_settled(3, patience.token()); };

  PlayedPeer peer(n);
  peer.shake_hands();
  peer.held->hold();
  peer.send(n.frame(cmd::kGetHeaders, encode_get_headers({relay.ring_tip.header.hash_le()}, {})), cmd::kGetHeaders);
  ASSERT_TRUE(push_asleep()) << "the push never slept after its first transaction";
  // After each move every thread it woke has had its turn: the push, whose turn has come, has queued
  // the next transaction and sleeps again, or waits for room, which nothing shows but that it and
  // every other thread sleep.
  for (const MurokNativeTxV1& tx : pooled) {
    n.clock.advance(interval(tx));
    ASSERT_TRUE(common::testing::wait_until_idle()) << "the node's threads never settled";
    ASSERT_LT(n.node->owed_to(peer.remote), kAnswerLimit + 2 * largest);
  }

  // The first move above brought the second transaction's turn, which has waited for room since.
  peer.held->release();
  Sent arrived, pushed;
  for (std::size_t turn = 0; turn < pooled.size(); ++turn) {
    if (turn >= 2) {
      ASSERT_TRUE(push_asleep()) << "the push never slept after transaction " << turn - 1;
      n.clock.advance(interval(pooled[turn - 1]));
    }
    const std::vector<Frame> frames = peer.read_until(cmd::kTxMurokNative);
    ASSERT_FALSE(frames.empty());
    arrived.emplace_back(cmd::kTxMurokNative, frames.back().payload);
    pushed.emplace_back(cmd::kTxMurokNative, muroknative::serialize_full(pooled[turn]));
  }
  EXPECT_TRUE(arrived == pushed) << "arrived:" << shown(arrived) << "\npushed:" << shown(pushed);
  EXPECT_TRUE(n.log.wait_for("ring pool offered peer=" + peer.remote).ends_with(" sent=4 gone=0"));
}

// Eight peers that read nothing are offered a pool of three full-size ring transfers, each by its
// locator at the tip: each held writer is held in the frame of the first transfer in pool order
// (past the locator's answer), and the eight lie at one place, one copy however many peers it is
// pushed to. Once the push's pause has passed, each is owed that frame and the next whole, the two
// the push queues before it waits for room. Once released, each gets all three, whole and in pool
// order.
TEST(OnePoolCopy, EveryPeerOfferedThePoolIsQueuedTheOneFrameOfEachTransfer) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  std::vector<MurokNativeTxV1> pooled;
  for (std::uint32_t tag = 1; tag <= 3; ++tag) {
    pooled.push_back(RingBlockFactory::full_size_transfer(960'000 + tag));
    ASSERT_TRUE(n.node->submit_murok_native_tx(pooled.back()));
  }
  std::ranges::sort(pooled, {}, [](const MurokNativeTxV1& tx) { return muroknative::tx_id(tx); });  // pool order
  std::vector<Bytes> payloads;
  common::Duration pause{};  // at least the push's pause after any of them
  for (const MurokNativeTxV1& tx : pooled) {
    payloads.push_back(muroknative::serialize_full(tx));
    pause = std::max(pause, ring_push_interval(n.params, n.node->verify_budgets(), payloads.back().size(),
                                               mempool::compute_tx_cost(&tx, nullptr).value().total));
  }
  const Bytes first = n.frame(cmd::kTxMurokNative, payloads[0]), second = n.frame(cmd::kTxMurokNative, payloads[1]);
  ASSERT_LT(first.size(), std::uint64_t(n.node->settings().peer_answer_limit));
  ASSERT_GE(first.size() + second.size(), std::uint64_t(n.node->settings().peer_answer_limit));

  std::vector<std::unique_ptr<PlayedPeer>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<PlayedPeer>(n));  // the most one host may open
  const struct ReleaseAll {
    std::vector<std::unique_ptr<PlayedPeer>>& peers;
    ~ReleaseAll() {
      for (const auto& peer : peers) peer->held->release();
    }
  } release_all{held};
  const Bytes at_the_tip = n.frame(cmd::kGetHeaders, encode_get_headers({relay.ring_tip.header.hash_le()}, {}));
  for (const auto& peer : held) {
    peer->shake_hands();
    peer->held->hold();
    peer->held->let_through(n.frame(cmd::kHeaders, encode_headers({})).size());  // the locator's answer
    peer->send(at_the_tip, cmd::kGetHeaders);
  }

  for (const auto& peer : held) EXPECT_EQ(peer->held->wait_held(), first);
  for (const auto& peer : held) EXPECT_EQ(peer->held->held_at(), held.front()->held->held_at()) << "one copy";
  ASSERT_TRUE(common::testing::wait_until_idle()) << "the pushes never slept after the first transfer";
  n.clock.advance(pause);
  ASSERT_TRUE(common::testing::wait_until_idle()) << "the pushes never slept after the second transfer";
  for (const auto& peer : held) EXPECT_EQ(n.node->owed_to(peer->remote), first.size() + second.size());

  n.clock.advance(pause);  // the third's turn has come: it waits for room
  for (const auto& peer : held) {
    peer->held->release();
    EXPECT_EQ(payloads_of(peer->read_until(cmd::kTxMurokNative, 3), cmd::kTxMurokNative), payloads);
  }
}

// A connection that registers under the remote address of another (a relay name used again)
// closes the other: its reader ends with the connection, and so does its writer, held in a write
// to a peer that reads nothing. The newer connection is the peer's.
TEST(WhatPeersAreOwed, AConnectionReplacedUnderItsRemoteIsClosed) {
  RingRelay relay;
  PayloadNode& n = relay.n;
  const std::string remote = "relay:0123456789ab";
  const auto first = testing::socket_pair();
  const auto held = std::make_shared<testing::HeldConn>(std::make_shared<testing::RenamedConn>(first.near, remote));
  testing::ReleaseOnExit release{*held};
  const std::jthread first_served = testing::serve(*n.node, held, /*inbound=*/true);
  ASSERT_TRUE(first.far->write(n.handshake()));
  (void)n.events.wait_for("peer handshake ok remote=" + remote);
  held->hold();
  ASSERT_TRUE(first.far->write(n.frame(cmd::kGetHeaders, encode_get_headers({relay.genesis}, {}))));
  (void)held->wait_held();

  const auto second = testing::socket_pair();
  const std::jthread second_served =
      testing::serve(*n.node, std::make_shared<testing::RenamedConn>(second.near, remote), /*inbound=*/true);
  const std::string closed = n.events.wait_for("peer closed remote=" + remote);
  ASSERT_NE(closed.find(" reason=read_err:"), std::string::npos) << "the first connection's reader ended: " << closed;
  testing::PatientRead reading(*first.far);
  common::Result<Frame> read = reading.frame();
  while (read) read = reading.frame();
  EXPECT_TRUE(read.error().is(kEofError)) << "the first connection is closed: " << read.error().message();

  ASSERT_TRUE(second.far->write(n.handshake()));
  (void)n.events.wait_for("peer handshake ok remote=" + remote, 2);
  EXPECT_EQ(n.node->peer_addrs(), std::vector{remote});
}

}  // namespace
}  // namespace tarvel::p2p
