// The ring pool follows every change that blocks and ring payloads from a peer make to the chain,
// whichever frame makes it: transactions mined on a branch the node switches to leave the pool,
// those a switch away takes back return to it, and those whose ring names an output the new chain
// does not hold leave it with the ring members' refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/clock_test_support.h"
#include "common/hex.h"
#include "common/thread_state_test_support.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/p2p/peer_policy.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/tx_cost.h"

namespace tarvel::p2p {
namespace {

using chain::testing::RingBlock;
using chain::testing::RingBlockFactory;
using common::Bytes;
using muroknative::MurokNativeTxV1;
using testing::concat;
using testing::PayloadNode;

// A node with a ring pool on the 64 mint blocks of a ring and a one-block tip A1 (a mint only),
// holding T1, T2 and T3 in its pool; a two-block branch X1 (carrying T1) and X2 (carrying T3) on the
// ring's last block, heavier than A1; and a three-block branch A1, A2, A3 that is heavier again.
struct BranchSwitch {
  explicit BranchSwitch(testing::PayloadNodeOptions options = {})
      : factory(chain::testing::easy_params()), node(factory.blocks().params(), with_ring_pool(std::move(options))) {
    const wire::BlockV1 genesis = factory.genesis();
    EXPECT_TRUE((*node.chain)->store_block(genesis));
    const std::vector<RingBlock> mints = factory.mint_chain(genesis, chain::testing::kMintRingSize);
    for (const RingBlock& made : mints) EXPECT_TRUE(chain::testing::accept(**node.chain, node.db, made));
    ring_tip = mints.back().block;
    a1 = factory.child(ring_tip);
    EXPECT_TRUE(chain::testing::accept(**node.chain, node.db, a1));
    for (const MurokNativeTxV1* tx : {&t1, &t2, &t3}) EXPECT_TRUE(node.pool->add_tx(65, *tx));
    x1 = factory.child(ring_tip, {t1}, {.tag = 1});
    x2 = factory.child(x1.block, {t3});
    a2 = factory.child(a1.block);
    a3 = factory.child(a2.block);
  }

  static testing::PayloadNodeOptions with_ring_pool(testing::PayloadNodeOptions options) {
    options.ring_pool = true;
    return options;
  }
  Bytes block(const RingBlock& made) const { return node.frame(cmd::kBlock, made.block.serialize()); }
  Bytes payload(const RingBlock& made) const {
    return node.frame(cmd::kBlockMurokNative,
                      encode_murok_native_block_sidecar(made.block.header.hash_le(), made.payload));
  }
  // The frames from a peer after the handshake; from an outbound one (which a node may follow
  // when it is a seed) with `outbound`.
  void receive(std::initializer_list<Bytes> frames, bool outbound = false) {
    Bytes script = node.handshake();
    for (const Bytes& frame : frames) script = concat({script, frame});
    testing::run_scripted(*node.node, std::move(script), /*inbound=*/!outbound);
  }
  Hash head() const { return *(*node.chain)->read()->head(); }
  // Which of T1, T2 and T3 the pool holds, and which of them it would hand a block template.
  std::vector<std::string> pooled() const {
    std::vector<std::string> names;
    for (const auto& [name, tx] : named()) {
      if (node.pool->has_tx(muroknative::tx_id(*tx))) names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> selected() const {
    const std::vector<MurokNativeTxV1> txs = node.pool->select_for_block_v21(~std::uint32_t{0}, ~std::uint64_t{0});
    std::vector<std::string> names;
    for (const auto& [name, tx] : named()) {
      if (std::ranges::find(txs, *tx) != txs.end()) names.push_back(name);
    }
    return names;
  }
  std::vector<std::pair<std::string, const MurokNativeTxV1*>> named() const {
    return {{"T1", &t1}, {"T2", &t2}, {"T3", &t3}};
  }

  RingBlockFactory factory;
  PayloadNode node;
  const MurokNativeTxV1 t1 = RingBlockFactory::transfer(940001);
  const MurokNativeTxV1 t2 = RingBlockFactory::transfer(940002);
  const MurokNativeTxV1 t3 = RingBlockFactory::transfer(940003);
  wire::BlockV1 ring_tip;  // the last block of the mint ring, where the branches fork
  RingBlock a1, x1, x2, a2, a3;
};

// A switch to X1, X2 whatever the order of its blocks and payloads: T1 and T3 leave the pool and a
// template gets T2 alone. The switch back to A1, A2, A3 (each block followed by its payload, the
// last payload coming after the switch) parks T1 and T3, and puts them back in the pool once the
// chain's native state is whole again; nothing stays parked.
TEST(RingPoolAcrossASwitch, MinedTransactionsLeaveAndTakenBackOnesReturn) {
  struct Order {
    const char* name;
    std::vector<Bytes> (*frames)(const BranchSwitch&);
  };
  const Order orders[] = {
      {"both payloads before their blocks",
       [](const BranchSwitch& s) {
         return std::vector{s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)};
       }},
      {"each block followed by its payload",
       [](const BranchSwitch& s) {
         return std::vector{s.block(s.x1), s.payload(s.x1), s.block(s.x2), s.payload(s.x2)};
       }},
      {"both blocks, then both payloads",
       [](const BranchSwitch& s) {
         return std::vector{s.block(s.x1), s.block(s.x2), s.payload(s.x1), s.payload(s.x2)};
       }},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    BranchSwitch s;
    const std::vector<Bytes> frames = order.frames(s);
    s.receive({frames[0], frames[1], frames[2], frames[3]});
    ASSERT_EQ(s.head(), s.x2.block.header.hash_le());
    ASSERT_TRUE(s.node.applied(s.x1.block.header.hash_le()) && s.node.applied(s.x2.block.header.hash_le()));
    EXPECT_EQ(s.pooled(), std::vector<std::string>{"T2"});
    EXPECT_EQ(s.selected(), std::vector<std::string>{"T2"});

    s.receive({s.block(s.a2), s.payload(s.a2), s.block(s.a3), s.payload(s.a3)});
    ASSERT_EQ(s.head(), s.a3.block.header.hash_le());
    EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2", "T3"}));
    EXPECT_EQ(s.selected(), (std::vector<std::string>{"T1", "T2", "T3"}));
    EXPECT_EQ(store::testing::store_image(s.node.db, dbkeys::kRingReorgPrefix), store::testing::StoreImage{});
  }
}

// A block on the tip (no switch) and a branch the node switches to each carry T1x, another
// transaction spending T1's key image: T1 leaves the pool as an eviction takes one, with the record
// and line of a refusal at the chain-conflict stage, and the pool's totals are those of T2 and T3
// alone. A fresh offer of T1 meets the same refusal.
TEST(RingPoolAcrossASwitch, ABlockSpendingAPooledKeyImageWithAnotherTransactionTakesThatOneOut) {
  const MurokNativeTxV1 t1x =
      murokconsensus::testing::fake_transfer(940001, 2, chain::testing::kMintRingSeed, /*fee=*/7000);
  struct Row {
    const char* name;
    std::vector<RingBlock> (*blocks)(BranchSwitch&, const MurokNativeTxV1&);
  };
  const Row rows[] = {
      {"a block on the tip",
       [](BranchSwitch& s, const MurokNativeTxV1& spender) {
         return std::vector{s.factory.child(s.a1.block, {spender})};
       }},
      {"a branch switched to",
       [](BranchSwitch& s, const MurokNativeTxV1& spender) {
         const RingBlock z1 = s.factory.child(s.ring_tip, {spender}, {.tag = 2});
         return std::vector{z1, s.factory.child(z1.block)};
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BranchSwitch s;
    ASSERT_NE(muroknative::tx_id(t1x), muroknative::tx_id(s.t1));
    ASSERT_EQ(t1x.vin.at(0).key_image, s.t1.vin.at(0).key_image);
    mempool::InfoV21 left;  // what T2 and T3 add up to
    for (const MurokNativeTxV1* tx : {&s.t2, &s.t3}) {
      const mempool::EntryView entry = s.node.pool->entry(muroknative::tx_id(*tx)).value();
      left.bytes += entry.raw_tx_bytes;
      left.weight += entry.weight;
      left.vweight += entry.vweight;
    }
    const std::vector<RingBlock> blocks = row.blocks(s, t1x);
    std::vector<Bytes> frames;
    for (const RingBlock& made : blocks) frames.push_back(s.payload(made));
    for (const RingBlock& made : blocks) frames.push_back(s.block(made));
    Bytes script = s.node.handshake();
    for (const Bytes& frame : frames) script = concat({script, frame});
    testing::run_scripted(*s.node.node, std::move(script));
    ASSERT_EQ(s.head(), blocks.back().block.header.hash_le());
    ASSERT_TRUE(s.node.applied(blocks.front().block.header.hash_le()));

    EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T2", "T3"}));
    const mempool::InfoV21 info = s.node.pool->info();
    EXPECT_EQ(info.txs, 2u);
    EXPECT_EQ(info.bytes, left.bytes);
    EXPECT_EQ(info.weight, left.weight);
    EXPECT_EQ(info.vweight, left.vweight);
    EXPECT_EQ(info.evicted_total, 0u) << "no eviction for room";
    const Hash t1 = muroknative::tx_id(s.t1);
    const std::string record = "key_image_chain_conflict: duplicate murok nullifier/linking tag";
    EXPECT_EQ(s.node.pool->reject_reason(t1), record);
    EXPECT_EQ(s.node.pool_lines.with("[MurokNative][MempoolReject] txid=" + common::to_hex(t1) +
                                     " stage=key_image_chain_conflict err=duplicate murok nullifier/linking tag"),
              std::vector<std::string>{"[MurokNative][MempoolReject] txid=" + common::to_hex(t1) +
                                       " stage=key_image_chain_conflict err=duplicate murok nullifier/linking tag"});
    const common::Status again = s.node.pool->add_tx(67, s.t1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), record);
  }
}

// The switch back to A1, A2, A3, whose blocks come over a real connection, takes T1 and T3 back
// from X1 and X2 and puts them in the pool: both are pushed to every peer, the peer whose blocks
// made the switch included (it may lack them as well), the second a push interval after the first,
// as the pool offer paces a peer.
TEST(RingPoolAcrossASwitch, WhatASwitchPutsBackIsPushedToEveryPeerPaced) {
  BranchSwitch s;
  s.receive({s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)});
  ASSERT_EQ(s.pooled(), std::vector<std::string>{"T2"});

  auto [near, far] = testing::socket_pair();
  std::jthread serving = testing::serve(*s.node.node, near, /*inbound=*/true);
  common::Mutex mu;
  std::vector<Bytes> pushed;                     // the ring transactions the peer got, in order
  std::vector<common::Clock::SteadyTime> times;  // the node's clock as each came
  std::jthread reading([&, far = far](std::stop_token stop) {
    std::stop_callback closing(stop, [&far] { far->close(); });
    while (auto frame = read_frame_capped(*far, 0)) {
      if (frame->command_text() != cmd::kTxMurokNative) continue;
      common::MutexLock lock(mu);
      pushed.push_back(frame->payload);
      times.push_back(s.node.clock.steady_now());
    }
  });
  const auto count = [&] {
    common::MutexLock lock(mu);
    return pushed.size();
  };
  ASSERT_TRUE(far->write(concat({s.node.handshake(), s.payload(s.a2), s.payload(s.a3), s.block(s.a2), s.block(s.a3)})));
  ASSERT_TRUE(common::testing::eventually([&] { return count() >= 1; }));
  EXPECT_EQ(s.head(), s.a3.block.header.hash_le());
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2", "T3"}));

  Bytes first;
  {
    common::MutexLock lock(mu);
    first = pushed.front();
  }
  const MurokNativeTxV1 first_tx = muroknative::parse_murok_native_tx(first).value().tx;
  const common::Duration interval = ring_push_interval(s.node.params, s.node.node->verify_budgets(), first.size(),
                                                       mempool::compute_tx_cost(&first_tx, nullptr).value().total);
  // The connection's timer, its header poller and the push asleep: the next turn is the push's.
  ASSERT_TRUE(common::testing::eventually([&] { return s.node.clock.sleepers() >= 3; }));
  EXPECT_EQ(count(), 1u) << "the second waits for its turn";
  s.node.clock.advance(interval);
  ASSERT_TRUE(common::testing::eventually([&] { return count() >= 2; }));

  {
    common::MutexLock lock(mu);
    std::vector<Bytes> want{muroknative::serialize_full(s.t1), muroknative::serialize_full(s.t3)};
    std::vector<Bytes> got = pushed;
    std::ranges::sort(want);
    std::ranges::sort(got);
    EXPECT_EQ(got, want);
    EXPECT_GE(times[1] - times[0], interval);
  }
  const std::string relayed = s.node.log.wait_for("[MurokNative][Reorg] restored ring transactions relayed peer=");
  EXPECT_TRUE(relayed.ends_with(" sent=2 gone=0")) << relayed;
  s.node.node->stop();
  serving.join();
  far->close();
  reading.join();
}

// A seed the node follows announces the heavier branch A1, A2, A3 while the node is on X1, X2: the
// node rewinds to the fork before it has any of the branch's blocks, which parks T1 and T3, and
// they are back in the pool at once.
TEST(RingPoolAcrossASwitch, ARewindToASeedsForkPutsTakenBackTransactionsBack) {
  BranchSwitch s({.seeds = {"198.51.100.7"}});
  s.node.node->settings().sync_follow_seed = true;
  s.receive({s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)});
  ASSERT_EQ(s.head(), s.x2.block.header.hash_le());
  ASSERT_EQ(s.pooled(), std::vector<std::string>{"T2"});

  std::vector<Header80> headers;
  for (const RingBlock* made : {&s.a1, &s.a2, &s.a3}) headers.push_back(made->block.header.serialize());
  s.receive({s.node.frame(cmd::kHeaders, encode_headers(headers))}, /*outbound=*/true);
  ASSERT_EQ(s.node.log.with("[Reorg] seed divergence: rewound tip 66 -> fork 64").size(), 1u);
  EXPECT_EQ((*s.node.chain)->read()->tip_height().value(), 64);
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2", "T3"}));
  EXPECT_EQ(store::testing::store_image(s.node.db, dbkeys::kRingReorgPrefix), store::testing::StoreImage{});
}

// The node's tip stuck two blocks behind its peers, one outbound peer ready: two hours of the
// stall watchdog's checks every 5 minutes, whose last rewinds the tip by one block.
void stall_until_the_watchdog_rewinds(BranchSwitch& s) {
  Node& node = *s.node.node;
  node.note_remote_tip((*s.node.chain)->read()->tip_height().value() + 2);
  auto outbound = std::make_shared<testing::ScriptedConn>(Bytes{}, 1, "10.0.0.1:28444");
  testing::register_ready_peer(node, outbound->remote_address(), outbound, /*inbound=*/false);
  const auto start = s.node.clock.steady_now();
  while (s.node.clock.steady_now() < start + std::chrono::minutes(125)) {
    s.node.clock.advance(std::chrono::minutes(5));
    node.watchdog_check();
  }
}

// A node stuck on X1, X2: the stall watchdog's rewind takes X2 back, which parks T3, and T3 is
// back in the pool at once.
TEST(RingPoolAcrossASwitch, AWatchdogRewindPutsTakenBackTransactionsBack) {
  BranchSwitch s;
  s.receive({s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)});
  ASSERT_EQ(s.pooled(), std::vector<std::string>{"T2"});
  stall_until_the_watchdog_rewinds(s);
  ASSERT_EQ(s.node.log.with("[Watchdog] level=3").size(), 1u);
  EXPECT_EQ(s.head(), s.x1.block.header.hash_le());
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T2", "T3"}));
}

// Why a transfer whose ring names a member the chain does not hold leaves the pool, as admission
// writes it.
std::string missing_member(std::size_t member) {
  return "verify_murok_ring_members: murok ring member commitment missing from output set: input=0 member=" +
         std::to_string(member);
}

// T4 (`txid`), whose ring names A1's mint, has left the pool with the ring members' refusal,
// recorded and said once, while T1, T2 and T3 stay.
void expect_taken_out_for_a1s_mint(const BranchSwitch& s, const Hash& txid) {
  EXPECT_FALSE(s.node.pool->has_tx(txid));
  EXPECT_EQ(s.node.pool->reject_reason(txid), missing_member(63));
  EXPECT_EQ(s.node.pool_lines
                .with("[MurokNative][MempoolReject] txid=" + common::to_hex(txid) + " stage=verify_murok_ring_members")
                .size(),
            1u);
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2", "T3"}));
}

// The pool answers for the chain as it stands after a switch away from A1 (a mint alone) to a
// heavier branch: T4, pooled beside T1, T2 and T3, leaves with the ring members' refusal when its
// ring names A1's mint, and another spend of its key image is admitted; it stays, and keeps its key
// image, when its ring names only outputs both branches hold, or when the store refuses the read of
// a member (the node cannot judge it now). The branch is X1, X2 (carrying T1 and T3), or two mints
// where a read is refused: the switch itself reads no ring member there.
TEST(RingPoolAcrossASwitch, ThePoolKeepsOnlyWhatTheNewChainCanTake) {
  struct Row {
    const char* name;
    bool names_a1_mint;
    bool refuse_a_member_read;
    std::optional<std::string> record;  // why T4 left; none: it stays
  };
  const Row rows[] = {
      {"its ring names A1's mint", true, false, missing_member(63)},
      {"its ring names only outputs both branches hold", false, false, std::nullopt},
      {"the read of a member of its ring fails", true, true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BranchSwitch s({.refusable_reads = true});
    const std::uint32_t tag = 940004;
    const MurokNativeTxV1 t4 =
        row.names_a1_mint ? RingBlockFactory::transfer_naming(tag, s.a1.mint_note) : RingBlockFactory::transfer(tag);
    ASSERT_TRUE(s.node.pool->add_tx(65, t4));
    const Hash txid = muroknative::tx_id(t4);
    std::vector<RingBlock> branch{s.x1, s.x2};
    if (row.refuse_a_member_read) {
      const RingBlock y1 = s.factory.child(s.ring_tip, {}, {.tag = 3});
      branch = {y1, s.factory.child(y1.block)};
      const auto summary = muroknative::parse_murok_artifact_summary(t4.range_proof).value();
      const Bytes member = dbkeys::out_commitment(summary.ring_commitment_hashes.at(0).at(0));
      s.node.faults->refuse_reads_under(std::string_view(reinterpret_cast<const char*>(member.data()), member.size()));
    }

    s.receive({s.payload(branch[0]), s.payload(branch[1]), s.block(branch[0]), s.block(branch[1])});
    ASSERT_EQ(s.head(), branch[1].block.header.hash_le());
    s.node.faults->refuse_reads_under("");

    EXPECT_EQ(s.node.pool->has_tx(txid), !row.record);
    EXPECT_EQ(s.node.pool->reject_reason(txid), row.record);
    const std::string line = "[MurokNative][MempoolReject] txid=" + common::to_hex(txid) +
                             " stage=verify_murok_ring_members err=murok ring member commitment missing from output "
                             "set: input=0 member=63";
    EXPECT_EQ(s.node.pool_lines.with(line).size(), row.record ? 1u : 0u);
    const std::vector<std::string> others =
        row.refuse_a_member_read ? std::vector<std::string>{"T1", "T2", "T3"} : std::vector<std::string>{"T2"};
    EXPECT_EQ(s.pooled(), others);
    const common::Status other_spend =
        s.node.pool->add_tx(67, murokconsensus::testing::fake_transfer(tag, 2, chain::testing::kMintRingSeed, 2000));
    if (row.record) {
      EXPECT_TRUE(other_spend) << other_spend.error().message();
    } else {
      ASSERT_FALSE(other_spend);
      EXPECT_EQ(other_spend.error().message(), "key_image_mempool_conflict: duplicate murok nullifier/linking tag");
    }
  }
}

// The look at the pool's rings after a switch is owed until a sweep reads every member. T4, whose
// ring names A1's mint, is kept at the switch to two mints Y1, Y2 while the store refuses the read
// of that member (as in the table above), and kept again by the sweep of the next block, Y3, while
// it still refuses it. Once reads succeed nothing changes until a block comes: the next one, Y4,
// takes T4 out with the ring members' refusal, recorded once, and frees its key image.
TEST(RingPoolAcrossASwitch, TheRingCheckStaysOwedUntilASweepReadsEveryMember) {
  BranchSwitch s({.refusable_reads = true});
  const std::uint32_t tag = 940004;
  const MurokNativeTxV1 t4 = RingBlockFactory::transfer_naming(tag, s.a1.mint_note);
  ASSERT_TRUE(s.node.pool->add_tx(65, t4));
  const Hash txid = muroknative::tx_id(t4);
  const auto summary = muroknative::parse_murok_artifact_summary(t4.range_proof).value();
  const Bytes member = dbkeys::out_commitment(summary.ring_commitment_hashes.at(0).at(0));
  std::vector<RingBlock> branch{s.factory.child(s.ring_tip, {}, {.tag = 3})};
  while (branch.size() < 4) branch.push_back(s.factory.child(branch.back().block));
  const auto receive_block = [&](const RingBlock& made) { s.receive({s.payload(made), s.block(made)}); };

  s.node.faults->refuse_reads_under(std::string_view(reinterpret_cast<const char*>(member.data()), member.size()));
  s.receive({s.payload(branch[0]), s.payload(branch[1]), s.block(branch[0]), s.block(branch[1])});
  ASSERT_EQ(s.head(), branch[1].block.header.hash_le());
  EXPECT_TRUE(s.node.pool->has_tx(txid)) << "kept at the switch";
  receive_block(branch[2]);
  ASSERT_EQ(s.head(), branch[2].block.header.hash_le());
  EXPECT_TRUE(s.node.pool->has_tx(txid)) << "kept by the next block's sweep";
  EXPECT_EQ(s.node.pool->reject_reason(txid), std::nullopt);

  s.node.faults->refuse_reads_under("");
  receive_block(branch[3]);
  ASSERT_EQ(s.head(), branch[3].block.header.hash_le());
  expect_taken_out_for_a1s_mint(s, txid);
  const common::Status other_spend =
      s.node.pool->add_tx(69, murokconsensus::testing::fake_transfer(tag, 2, chain::testing::kMintRingSeed, 2000));
  EXPECT_TRUE(other_spend) << other_spend.error().message();
}

// The stall watchdog's rewind over A1 alone takes back a payload that is a mint only: it applies
// nothing and parks nothing, yet A1's mint has left the output set. T4, whose ring names that
// mint, leaves the pool at the rewind's own settle, before any further block, with the ring
// members' refusal, recorded once; T1, T2 and T3 stay.
TEST(RingPoolAcrossASwitch, AWatchdogRewindOverAMintAloneTakesOutWhatNamesTheMint) {
  BranchSwitch s;
  const MurokNativeTxV1 t4 = RingBlockFactory::transfer_naming(940004, s.a1.mint_note);
  const Hash txid = muroknative::tx_id(t4);
  ASSERT_TRUE(s.node.pool->add_tx(65, t4));

  stall_until_the_watchdog_rewinds(s);
  ASSERT_EQ(s.node.log.with("[Watchdog] level=3").size(), 1u);
  ASSERT_EQ(s.head(), s.ring_tip.header.hash_le());
  ASSERT_EQ(store::testing::store_image(s.node.db, dbkeys::kRingReorgPrefix), store::testing::StoreImage{})
      << "a mint is never parked";
  expect_taken_out_for_a1s_mint(s, txid);
}

// A spend of T1's output, pooled while X1 (which mined T1) is canonical: the switch back to A1, A2,
// A3 puts T1 back in the pool, not on the chain, so the spend leaves with the ring members' refusal,
// meets the same refusal when offered again, and is admitted once a block mines T1 anew.
TEST(RingPoolAcrossASwitch, ASpendOfAPutBackTransactionIsTakenOnceTheNewChainCanTakeItsParent) {
  BranchSwitch s;
  s.receive({s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)});
  ASSERT_EQ(s.head(), s.x2.block.header.hash_le());
  const std::uint32_t t1_first_output = 940001;  // output_note(tag) of T1
  const MurokNativeTxV1 child = RingBlockFactory::transfer_naming(940005, t1_first_output);
  const Hash txid = muroknative::tx_id(child);
  ASSERT_TRUE(s.node.pool->add_tx(66, child));

  s.receive({s.payload(s.a2), s.payload(s.a3), s.block(s.a2), s.block(s.a3)});
  ASSERT_EQ(s.head(), s.a3.block.header.hash_le());
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2", "T3"}));
  EXPECT_FALSE(s.node.pool->has_tx(txid));
  EXPECT_EQ(s.node.pool->reject_reason(txid), missing_member(63));
  const common::Status early = s.node.pool->add_tx(67, child);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), missing_member(63));

  const RingBlock a4 = s.factory.child(s.a3.block, {s.t1});
  s.receive({s.payload(a4), s.block(a4)});
  ASSERT_EQ(s.head(), a4.block.header.hash_le());
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T2", "T3"}));
  EXPECT_TRUE(s.node.pool->add_tx(68, child));
  EXPECT_TRUE(s.node.pool->has_tx(txid));
  EXPECT_EQ(s.node.pool->reject_reason(txid), std::nullopt);
}

// The switch to X1, X2 comes as their blocks before their payloads: A1 leaves at once, but while
// the native state catches up its output set is not the chain's, so the pool is not judged against
// it and T4, whose ring names A1's mint, stays without a record. Once the payloads are applied the
// pool is judged, and T4 leaves with the ring members' refusal.
TEST(RingPoolAcrossASwitch, WhatTheNewChainCanTakeIsJudgedOnceItsPayloadsAreApplied) {
  BranchSwitch s;
  const MurokNativeTxV1 t4 = RingBlockFactory::transfer_naming(940004, s.a1.mint_note);
  const Hash txid = muroknative::tx_id(t4);
  ASSERT_TRUE(s.node.pool->add_tx(65, t4));

  s.receive({s.block(s.x1), s.block(s.x2)});
  ASSERT_EQ(s.head(), s.x2.block.header.hash_le());
  ASSERT_TRUE((*s.node.chain)->native_progress().catching_up());
  EXPECT_TRUE(s.node.pool->has_tx(txid));
  EXPECT_EQ(s.node.pool->reject_reason(txid), std::nullopt);
  EXPECT_EQ(s.node.pool_lines.with("[MurokNative][MempoolReject]"), std::vector<std::string>{});

  s.receive({s.payload(s.x1), s.payload(s.x2)});
  ASSERT_FALSE((*s.node.chain)->native_progress().catching_up());
  EXPECT_EQ(s.pooled(), std::vector<std::string>{"T2"});
  EXPECT_FALSE(s.node.pool->has_tx(txid));
  EXPECT_EQ(s.node.pool->reject_reason(txid), missing_member(63));
}

// The switch back from X1, X2 to A1, A2 and A3', which carries T3, comes as its blocks before their
// payloads, A3's (the tip's) held back: the chain's output set is whole only once that payload is
// applied. Two spends pooled while X1 and X2 held T1 and T3: of T1's output, which the switch puts
// back in the pool, and of T3's, which A3' mines again. While A2's payload is applied and A3's held
// back, both stay, without a record: the output set lacks T3's output only because the tip's
// payload has not come. Once it is applied the pool is judged: the spend of T1's output leaves with
// the ring members' refusal, and the spend of T3's output stays.
TEST(RingPoolAcrossASwitch, ASpendOfTheNewTipsTransactionStaysPooledUntilTheTipsPayloadIsApplied) {
  BranchSwitch s;
  s.receive({s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)});
  ASSERT_EQ(s.head(), s.x2.block.header.hash_le());
  // Spends of output_note(940001), T1's first output, and of output_note(940003), T3's.
  const MurokNativeTxV1 spends[] = {RingBlockFactory::transfer_naming(940006, 940001),
                                    RingBlockFactory::transfer_naming(940007, 940003)};
  for (const MurokNativeTxV1& spend : spends) ASSERT_TRUE(s.node.pool->add_tx(66, spend));
  const Hash spend_of_t1 = muroknative::tx_id(spends[0]), spend_of_t3 = muroknative::tx_id(spends[1]);

  const RingBlock a3_with_t3 = s.factory.child(s.a2.block, {s.t3});
  s.receive({s.block(s.a2), s.block(a3_with_t3), s.payload(s.a2)});
  ASSERT_EQ(s.head(), a3_with_t3.block.header.hash_le());
  ASSERT_TRUE(s.node.applied(s.a2.block.header.hash_le()));
  ASSERT_TRUE((*s.node.chain)->native_progress().catching_up());
  for (const auto& [name, txid] :
       {std::pair{"the spend of T1's output", spend_of_t1}, std::pair{"the spend of T3's output", spend_of_t3}}) {
    EXPECT_TRUE(s.node.pool->has_tx(txid)) << name;
    EXPECT_EQ(s.node.pool->reject_reason(txid), std::nullopt) << name;
  }

  s.receive({s.payload(a3_with_t3)});
  ASSERT_FALSE((*s.node.chain)->native_progress().catching_up());
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_FALSE(s.node.pool->has_tx(spend_of_t1));
  EXPECT_EQ(s.node.pool->reject_reason(spend_of_t1), missing_member(63));
  EXPECT_TRUE(s.node.pool->has_tx(spend_of_t3));
  EXPECT_EQ(s.node.pool->reject_reason(spend_of_t3), std::nullopt);
}

// The seed a node follows, named as the node knows it.
constexpr std::string_view kSeedHost = "198.51.100.7";
const std::string kSeed = std::string(kSeedHost) + ":28444";

// The ring transactions a node writes to the test's end `far` of a connection, in order, read on a
// thread of their own until the connection ends or end() (which closes `far`).
class PushedTo {
 public:
  explicit PushedTo(std::shared_ptr<Conn> far)
      : reading_([this, far = std::move(far)](std::stop_token stop) {
          std::stop_callback closing(stop, [&far] { far->close(); });
          while (auto frame = read_frame_capped(*far, 0)) {
            if (frame->command_text() != cmd::kTxMurokNative) continue;
            const auto parsed = muroknative::parse_murok_native_tx(frame->payload);
            common::MutexLock lock(mu_);
            txs_.push_back(parsed ? common::to_hex(muroknative::tx_id(parsed->tx)) : "unparsable");
          }
        }) {}
  std::vector<std::string> txs() const {
    common::MutexLock lock(mu_);
    return txs_;
  }
  void end() {
    reading_.request_stop();
    reading_.join();
  }

 private:
  mutable common::Mutex mu_;
  std::vector<std::string> txs_ GUARDED_BY(mu_);  // txids in hex
  std::jthread reading_;                          // last: it reads into the members above
};

// A node on X1, X2 (T1 and T3 mined there, T2 pooled) that follows its seed, with the seed (an
// outbound peer over loopback, under the seed's name) and another peer connected, their handshakes
// done. The seed announces A1, A2 and A3', which carries T3: heavier, so the node rewinds to the
// fork and puts T1 and T3 back in its pool.
struct SeedRewind {
  SeedRewind() : s({.seeds = {std::string(kSeedHost)}}) {
    s.node.node->settings().sync_follow_seed = true;
    s.receive({s.payload(s.x1), s.payload(s.x2), s.block(s.x1), s.block(s.x2)});
    EXPECT_EQ(s.pooled(), std::vector<std::string>{"T2"});
    other.shake_hands();
    to_other.emplace(other.far);

    auto pair = testing::socket_pair();
    seed_far = pair.far;
    seed = std::make_shared<testing::WatchedConn>(std::make_shared<testing::RenamedConn>(pair.near, kSeed));
    seed_served = testing::serve(*s.node.node, seed, /*inbound=*/false);
    to_seed.emplace(seed_far);
    EXPECT_TRUE(seed_far->write(s.node.handshake()));
    (void)s.node.events.wait_for("peer handshake ok remote=" + kSeed);

    std::vector<Header80> headers;
    for (const RingBlock& made : {s.a1, s.a2, a3}) headers.push_back(made.block.header.serialize());
    from_seed(s.node.frame(cmd::kHeaders, encode_headers(headers)), cmd::kHeaders);
    EXPECT_EQ(s.node.log.with("[Reorg] seed divergence: rewound tip 66 -> fork 64").size(), 1u);
    EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2", "T3"}));
    for (const MurokNativeTxV1* tx : {&s.t1, &s.t3}) {
      pause = std::max(pause, ring_push_interval(s.node.params, s.node.node->verify_budgets(),
                                                 muroknative::serialize_full(*tx).size(),
                                                 mempool::compute_tx_cost(tx, nullptr).value().total));
    }
  }
  // Stops the node first, so that whatever still waits on the clock ends.
  ~SeedRewind() { s.node.node->stop(); }

  // The seed sends `frames`; returns once the node has handled `count` frames of `command` from it.
  void from_seed(const Bytes& frames, std::string_view command, std::size_t count = 1) {
    ASSERT_TRUE(seed_far->write(frames)) << "sending " << command;
    seed->wait_handled(command, count);
  }
  std::string hex(const MurokNativeTxV1& tx) const { return common::to_hex(muroknative::tx_id(tx)); }

  BranchSwitch s;
  const RingBlock a3 = s.factory.child(s.a2.block, {s.t3});
  testing::PlayedPeer other{s.node};
  std::optional<PushedTo> to_other;
  std::shared_ptr<Conn> seed_far;
  std::shared_ptr<testing::WatchedConn> seed;
  std::jthread seed_served;  // its stop closes the node's end
  std::optional<PushedTo> to_seed;
  common::Duration pause{};  // at least the push's pause after T1 or T3
};

// The seed's branch comes, A3's payload last: until that payload is applied no peer is sent T1 or
// T3. Then T1, which the branch lacks, reaches both peers, the seed included, once each, and T3,
// which the branch mined, reaches neither.
TEST(RestoredPush, WaitsForTheSeedsBranchThenReachesEveryPeerWithWhatTheBranchLacks) {
  SeedRewind r;
  BranchSwitch& s = r.s;
  r.from_seed(concat({s.block(s.a2), s.payload(s.a2), s.block(r.a3)}), cmd::kBlock, 2);
  ASSERT_EQ(s.head(), r.a3.block.header.hash_le());
  ASSERT_TRUE((*s.node.chain)->native_progress().catching_up()) << "A3's payload has not come";
  ASSERT_TRUE(common::testing::wait_until_idle());
  EXPECT_EQ(r.to_seed->txs(), std::vector<std::string>{}) << "pushed before the branch was here";
  EXPECT_EQ(r.to_other->txs(), std::vector<std::string>{}) << "pushed before the branch was here";

  r.from_seed(s.payload(r.a3), cmd::kBlockMurokNative, 2);
  (void)s.node.log.wait_for("restored ring transactions released peer=" + kSeed + " txs=2 reason=branch_here");
  EXPECT_EQ(s.pooled(), (std::vector<std::string>{"T1", "T2"}));
  ASSERT_TRUE(common::testing::wait_until_idle());
  s.node.clock.advance(r.pause);  // the pushes' pause after T1
  for (const std::string& peer : {kSeed, r.other.remote}) {
    const std::string relayed = s.node.log.wait_for("[MurokNative][Reorg] restored ring transactions relayed peer=" + peer);
    EXPECT_TRUE(relayed.ends_with(" sent=1 gone=1")) << relayed;
  }
  ASSERT_TRUE(common::testing::wait_until_idle());
  EXPECT_EQ(r.to_seed->txs(), std::vector{r.hex(s.t1)});
  EXPECT_EQ(r.to_other->txs(), std::vector{r.hex(s.t1)});
}

// The seed's branch does not come: T1 and T3 wait until the seed's connection ends, and then reach
// the other peer; or, the seed staying, until 2 minutes have passed since the rewind, and then reach
// both peers.
TEST(RestoredPush, WithoutTheBranchGoesOutWhenTheSeedLeavesOrTwoMinutesPass) {
  struct Row {
    const char* name;
    bool seed_leaves;
  };
  for (const Row& row : {Row{"the seed's connection ends", true}, Row{"two minutes pass", false}}) {
    SCOPED_TRACE(row.name);
    SeedRewind r;
    BranchSwitch& s = r.s;
    std::vector<PushedTo*> reached{&*r.to_other};
    if (row.seed_leaves) {
      ASSERT_TRUE(common::testing::wait_until_idle());
      EXPECT_EQ(r.to_other->txs(), std::vector<std::string>{}) << "pushed before the seed left";
      r.to_seed->end();
      (void)s.node.log.wait_for("restored ring transactions released peer=" + kSeed + " txs=2 reason=seed_gone");
    } else {
      reached.push_back(&*r.to_seed);
      s.node.clock.advance(kRestoredHoldFor - std::chrono::seconds(1));
      ASSERT_TRUE(common::testing::wait_until_idle());
      EXPECT_EQ(r.to_other->txs(), std::vector<std::string>{}) << "pushed within 2 minutes";
      EXPECT_EQ(r.to_seed->txs(), std::vector<std::string>{}) << "pushed within 2 minutes";
      s.node.clock.advance(std::chrono::seconds(1));
      (void)s.node.log.wait_for("restored ring transactions released peer=" + kSeed + " txs=2 reason=time_up");
    }
    ASSERT_TRUE(common::testing::wait_until_idle());
    for (const PushedTo* to : reached) EXPECT_EQ(to->txs().size(), 1u) << "the first, then the pause";
    s.node.clock.advance(r.pause);
    ASSERT_TRUE(common::testing::wait_until_idle());
    for (const PushedTo* to : reached) {
      std::vector<std::string> got = to->txs(), want{r.hex(s.t1), r.hex(s.t3)};
      std::ranges::sort(got);
      std::ranges::sort(want);
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace tarvel::p2p
