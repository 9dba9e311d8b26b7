// Block acceptance and reorganisation, with and without ring payloads.

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/chain/ring_key_images.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using common::Bytes;
using testing::RingBlock;
using testing::RingBlockFactory;

Hash hash_of(const wire::BlockV1& block) { return block.header.hash_le(); }

std::string error_of(const common::Result<Hash>& result) { return result ? "stored" : result.error().message(); }

bool applied(const store::DB& db, const wire::BlockV1& block) {
  return *murok_native_block_payload_applied(db, hash_of(block));
}

class AcceptTest : public ::testing::Test {
 protected:
  AcceptTest() : factory_(testing::easy_params()) {}

  Chain& chain() { return *chain_; }
  testing::BlockFactory& blocks() { return factory_.blocks(); }
  Hash head() { return *chain_->read()->head(); }
  std::optional<Hash> canon(std::int64_t height) { return *chain_->read()->canon_hash(height); }

  common::Result<Hash> accept(const RingBlock& made) { return testing::accept(chain(), db_, made); }
  void accept_all(const std::vector<wire::BlockV1>& chain_blocks) {
    for (const wire::BlockV1& block : chain_blocks) ASSERT_TRUE(chain().store_block(block)) << blocks().height_of(block);
  }
  void accept_all(const std::vector<RingBlock>& made) {
    for (const RingBlock& block : made) ASSERT_TRUE(accept(block));
  }

  bool key_image_spent(const MurokNativeTxV1& tx) { return *chain_->ring_state().key_images().has(tx.vin.at(0).key_image); }
  bool parked(const MurokNativeTxV1& tx) { return db_.get(dbkeys::ring_reorg(muroknative::tx_id(tx)))->has_value(); }
  bool applied(const wire::BlockV1& block) { return chain::applied(db_, block); }

  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  RingBlockFactory factory_;
  testing::FakeVerifiedChain chain_{db_, factory_.blocks().params()};
};

TEST_F(AcceptTest, RefusedBlocksLeaveNothingStored) {
  const wire::BlockV1 genesis = factory_.genesis();
  const wire::BlockV1 parent = blocks().child(genesis);

  wire::BlockV1 other_genesis = genesis;
  other_genesis.header.nonce += 1;
  const store::testing::StoreImage empty = store::testing::store_image(db_);
  EXPECT_EQ(error_of(chain().store_block(other_genesis)), "genesis header mismatch");
  const auto orphan = chain().store_block(parent);
  EXPECT_EQ(error_of(orphan), "unknown prev");
  EXPECT_EQ(block_outcome(common::testing::error_of(orphan)), BlockOutcome::missing_parent);
  EXPECT_EQ(store::testing::store_image(db_), empty);

  ASSERT_TRUE(chain().store_block(genesis));
  ASSERT_TRUE(chain().store_block(parent));
  auto mtp = chain().median_time_past(**chain().read()->tip());
  ASSERT_TRUE(mtp);
  const struct {
    std::string name;
    std::function<wire::BlockV1()> make;
    std::string text;
  } rows[] = {
      {"time at the median", [&] { return blocks().child(parent, {.time = *mtp}); }, "time too old"},
      {"bits", [&] {
         wire::BlockV1 b = blocks().child(parent);
         b.header.bits -= 1;
         b.header.nonce = pow::first_valid_nonce(b.header).value_or(0);
         return b;
       },
       "unexpected bits"},
      {"merkle root", [&] {
         wire::BlockV1 b = blocks().child(parent);
         b.txs.push_back(b.txs[0]);
         return b;
       },
       "merkle mismatch"},
      {"proof of work", [&] {
         wire::BlockV1 b = blocks().child(parent);
         while (pow::validate_header_pow(b.header, blocks().params())) ++b.header.nonce;
         return b;
       },
       "insufficient work"},
  };
  for (const auto& row : rows) {
    const store::testing::StoreImage before = store::testing::store_image(db_);
    const auto refused = chain().store_block(row.make());
    EXPECT_EQ(error_of(refused), row.text) << row.name;
    if (!refused) {
      EXPECT_EQ(block_outcome(refused.error()), BlockOutcome::rule) << row.name;
    }
    EXPECT_EQ(store::testing::store_image(db_), before) << row.name;
  }
  EXPECT_TRUE(chain().store_block(blocks().child(parent, {.time = *mtp + 1})));
}

TEST_F(AcceptTest, WeightLimitIsInclusive) {
  const wire::BlockV1 genesis = factory_.genesis();
  ASSERT_TRUE(chain().store_block(genesis));
  const wire::BlockV1 block = blocks().child(genesis, {.coinbase_text = std::string(400, 'w')});
  ASSERT_GT(block.weight(), genesis.weight());
  params::ChainParams params = blocks().params();
  for (const std::uint32_t limit : {block.weight(), block.weight() - 1}) {
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    params.max_block_weight = limit;
    testing::FakeVerifiedChain limited(db, params);
    ASSERT_TRUE(limited->store_block(genesis));
    EXPECT_EQ(error_of(limited->store_block(block)), limit == block.weight() ? "stored" : "block overweight");
  }
}

TEST_F(AcceptTest, TieKeepsTheFirstBlockAndAChildOfTheSecondReorganises) {
  const wire::BlockV1 genesis = factory_.genesis();
  const wire::BlockV1 first = blocks().child(genesis, {.tag = 1});
  const wire::BlockV1 second = blocks().child(genesis, {.tag = 2});
  accept_all({genesis, first, second});
  EXPECT_EQ(head(), hash_of(first));
  ASSERT_TRUE(chain().store_block(blocks().child(second)));
  EXPECT_EQ(canon(1), hash_of(second));
  EXPECT_EQ(*chain().read()->tip_height(), 2);
}

TEST_F(AcceptTest, TransparentGateRefusesCanonicalApplicationButKeepsTheBlock) {
  const wire::BlockV1 genesis = factory_.genesis();
  ASSERT_TRUE(chain().store_block(genesis));
  const wire::BlockV1 block = blocks().child(genesis, {.extra_txs = {testing::transparent_tx()}});
  auto stored = chain().store_block(block);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "transparent tx[1]: transparent non-coinbase tx rejected on muroknative verified path: transparent tx "
            "version=7; use Murok-v3 native payload");
  EXPECT_TRUE(stored.error().is(kTransparentTxRejectedError));
  EXPECT_EQ(block_outcome(stored.error()), BlockOutcome::rule);
  EXPECT_EQ(head(), hash_of(genesis));
  EXPECT_TRUE(chain().read()->get_bi(hash_of(block))->has_value());
  EXPECT_EQ(error_of(chain().store_block(block)), "block marked invalid");
}

TEST_F(AcceptTest, ReorganisationDepthIsLimitedTo144Blocks) {
  for (const std::size_t depth : {144u, 145u}) {
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    testing::FakeVerifiedChain fresh(db, blocks().params());
    const std::vector<wire::BlockV1> main = blocks().chain(depth + 1);
    std::vector<wire::BlockV1> side{main[0]};
    for (std::size_t i = 0; i <= depth; ++i) side.push_back(blocks().child(side.back(), {.tag = 9}));
    for (const wire::BlockV1& block : main) ASSERT_TRUE(fresh->store_block(block));
    for (std::size_t i = 1; i < side.size() - 1; ++i) ASSERT_TRUE(fresh->store_block(side[i]));
    const auto last = fresh->store_block(side.back());
    EXPECT_EQ(error_of(last), depth == 144 ? "stored" : "reorg too deep") << depth;
    if (!last) {
      EXPECT_EQ(block_outcome(last.error()), BlockOutcome::stale);
      const TooDeepSwitch* refused = last.error().value_of(kReorgTooDeepError);
      ASSERT_NE(refused, nullptr) << "the refusal names the switch it refused";
      EXPECT_EQ(
          *refused,
          (TooDeepSwitch{
              .target_height = 146, .fork = hash_of(main[0]), .fork_height = 0, .disconnect = 145, .limit = 144}));
    }
    EXPECT_EQ(*fresh->read()->head(), hash_of(depth == 144 ? side.back() : main.back()));
    EXPECT_TRUE(fresh->read()->get_bi(hash_of(side.back()))->has_value());
  }
}

// The refusal a node says again after a restart is asked of the chain without trying the switch: for
// a stored branch one block past the limit it is the refusal the switch itself gave; for a branch
// no switch would be tried to (lighter than the head, canonical, unknown) there is none; and asking
// writes nothing.
TEST_F(AcceptTest, TheRefusalSaidAfterARestartIsTheOneTheSwitchGave) {
  const std::vector<wire::BlockV1> main = blocks().chain(146);
  std::vector<wire::BlockV1> side{main[0]};
  for (std::size_t i = 0; i <= 145; ++i) side.push_back(blocks().child(side.back(), {.tag = 9}));
  for (const wire::BlockV1& block : main) ASSERT_TRUE(chain().store_block(block));
  for (std::size_t i = 1; i < side.size() - 1; ++i) ASSERT_TRUE(chain().store_block(side[i]));
  const auto switched = chain().store_block(side.back());
  ASSERT_FALSE(switched);
  const TooDeepSwitch* refused = switched.error().value_of(kReorgTooDeepError);
  ASSERT_NE(refused, nullptr);

  const auto asked = [&](const Hash& target) { return chain().depth_refusal_of_switch_to(target).value(); };
  EXPECT_EQ(asked(hash_of(side.back())), *refused);
  EXPECT_EQ(asked(hash_of(side[145])), std::nullopt) << "as heavy as the head: no switch";
  EXPECT_EQ(asked(hash_of(main.back())), std::nullopt) << "canonical";
  EXPECT_EQ(asked(Hash{0x5A}), std::nullopt) << "unknown";
  EXPECT_EQ(head(), hash_of(main.back()));
}

TEST_F(AcceptTest, ReorganisationKeepsTheLatestCheckpointAtOrBelowTheTip) {
  const std::vector<wire::BlockV1> main = blocks().chain(151);
  params::ChainParams params = blocks().params();
  (*params.checkpoints)[100] = hash_of(main[100]);
  for (const std::size_t fork : {99u, 120u}) {
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    testing::FakeVerifiedChain fresh(db, params);
    for (const wire::BlockV1& block : main) ASSERT_TRUE(fresh->store_block(block));
    std::vector<wire::BlockV1> side{main[fork]};
    while (side.size() < 150 - fork + 2) side.push_back(blocks().child(side.back(), {.tag = 7}));
    for (std::size_t i = 1; i < side.size() - 1; ++i) ASSERT_TRUE(fresh->store_block(side[i]));
    EXPECT_EQ(error_of(fresh->store_block(side.back())), fork == 99 ? "reorg crosses checkpoint" : "stored");
  }
}

// A chain stored before a checkpoint was set that does not hold it: no block extends it.
TEST_F(AcceptTest, AChainWithoutTheCheckpointIsNotExtended) {
  const std::vector<wire::BlockV1> main = blocks().chain(4);
  accept_all({main[0], main[1], main[2]});
  params::ChainParams params = blocks().params();
  (*params.checkpoints)[1] = hash_of(blocks().child(main[0], {.tag = 7}));
  testing::FakeVerifiedChain reopened(db_, params);
  EXPECT_EQ(error_of(reopened->store_block(main[3])), "new chain missing checkpoint");
  EXPECT_EQ(*reopened->read()->head(), hash_of(main[2]));
}

// The first private transfer: 64 mint blocks make its ring, the next block carries it. A better
// branch takes it back and parks it; the original branch returning applies it again.
TEST_F(AcceptTest, PrivateTransferIsAppliedUndoneParkedAndReapplied) {
  const wire::BlockV1 genesis = factory_.genesis();
  ASSERT_TRUE(chain().store_block(genesis));
  const std::vector<RingBlock> mints = factory_.mint_chain(genesis, testing::kMintRingSize);
  accept_all(mints);
  EXPECT_EQ(*chain().ring_state().outputs().out_count(), testing::kMintRingSize);

  const MurokNativeTxV1 transfer = RingBlockFactory::transfer(900001);
  const RingBlock carrying = factory_.child(mints.back().block, {transfer});
  ASSERT_TRUE(accept(carrying));
  EXPECT_EQ(chain_.library().verify_calls, 1);
  EXPECT_TRUE(key_image_spent(transfer));
  EXPECT_EQ(*chain().ring_state().outputs().out_count(), testing::kMintRingSize + 3);
  EXPECT_TRUE(applied(carrying.block));
  const Hash txid = muroknative::tx_id(transfer);
  EXPECT_EQ(*chain().lookup_ring_transaction(txid), (TxLocation{hash_of(carrying.block), 1, 65}));
  EXPECT_EQ(*chain().lookup_ring_transaction(Hash{0x77}), std::nullopt);
  const Bytes fee_rate = **db_.get(dbkeys::ring_vweight_fee_rate_height(65));
  common::ByteWriter expected_rate;
  expected_rate.u64le(ring_payload_fee_rate(carrying.payload));
  EXPECT_EQ(fee_rate, expected_rate.view());

  const std::vector<RingBlock> better = {factory_.child(mints.back().block), factory_.child(mints.back().block)};
  const RingBlock better_tip = factory_.child(better[0].block);
  ASSERT_TRUE(accept(better[0]));
  ASSERT_TRUE(accept(better_tip));
  EXPECT_EQ(head(), hash_of(better_tip.block));
  EXPECT_FALSE(key_image_spent(transfer));
  EXPECT_TRUE(parked(transfer));
  EXPECT_FALSE(parked(carrying.payload[0]));  // a mint is never re-offered
  EXPECT_FALSE(applied(carrying.block));
  EXPECT_FALSE(db_.get(dbkeys::native_undo(hash_of(carrying.block)))->has_value());
  EXPECT_EQ(*chain().lookup_ring_transaction(txid), std::nullopt);
  EXPECT_EQ(*chain().ring_state().outputs().out_count(), testing::kMintRingSize + 2);

  const RingBlock back = factory_.child(carrying.block);
  ASSERT_TRUE(accept(back));
  ASSERT_TRUE(accept(factory_.child(back.block)));
  EXPECT_TRUE(applied(carrying.block));
  EXPECT_TRUE(key_image_spent(transfer));
  EXPECT_FALSE(parked(transfer));
  EXPECT_FALSE(applied(better_tip.block));
}

// A payload that arrives after its block became canonical is applied by the call a peer handler
// makes after storing it; a second call finds it applied and neither verifies nor writes. Until
// then the native state reports the block as the one it waits for.
TEST_F(AcceptTest, LatePayloadIsAppliedOnceByTheCallAfterItIsStored) {
  const wire::BlockV1 last_mint = testing::accept_mint_ring(chain(), db_, factory_);
  const RingBlock late = factory_.child(last_mint, {RingBlockFactory::transfer(900201)});
  ASSERT_TRUE(chain().store_block(late.block));
  EXPECT_FALSE(applied(late.block));
  EXPECT_EQ(chain().native_progress(),
            (chainstate::NativeProgress{64, 65, chainstate::PayloadGap{65, hash_of(late.block)}}));
  auto nothing = chain().apply_stored_payloads_in_order();  // nothing stored yet
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->applied.empty());
  EXPECT_FALSE(nothing->failed);

  ASSERT_TRUE(store_murok_native_block_payload(db_, late.payload, hash_of(late.block)));
  chain_.library().verify_calls = 0;
  auto once = chain().apply_stored_payloads_in_order();
  ASSERT_TRUE(once);
  ASSERT_EQ(once->applied.size(), 1u);
  EXPECT_EQ(once->applied[0].hash, hash_of(late.block));
  EXPECT_EQ(once->changes.applied,
            (std::vector<Hash>{muroknative::tx_id(late.payload[0]), muroknative::tx_id(late.payload[1])}));
  EXPECT_TRUE(applied(late.block));
  EXPECT_TRUE(key_image_spent(late.payload[1]));
  EXPECT_EQ(chain_.library().verify_calls, 1);
  EXPECT_EQ(chain().native_progress(), (chainstate::NativeProgress{65, 65, std::nullopt}));
  const store::testing::StoreImage image = store::testing::store_image(db_);
  auto again = chain().apply_stored_payloads_in_order();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(chain_.library().verify_calls, 1);
  EXPECT_EQ(store::testing::store_image(db_), image);
}

// A payload that arrives after its block became canonical and fails leaves the block canonical and
// unapplied; leaving the canonical chain later must not need the native undo record it never wrote.
TEST_F(AcceptTest, BlockWhosePayloadNeverAppliedCanStillBeReorganisedAway) {
  const wire::BlockV1 genesis = factory_.genesis();
  ASSERT_TRUE(chain().store_block(genesis));
  const MurokNativeTxV1 ringless = murokconsensus::testing::fake_transfer(900002, 2, 7);
  const RingBlock failing = factory_.child(genesis, {ringless});
  ASSERT_TRUE(chain().store_block(failing.block));
  ASSERT_TRUE(store_murok_native_block_payload(db_, failing.payload, hash_of(failing.block)));
  const auto late = chain().apply_stored_payloads_in_order();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->failed);
  EXPECT_EQ(late->failed->first.hash, hash_of(failing.block));
  EXPECT_TRUE(late->failed->second.is(murokconsensus::kRingMemberMissingError)) << late->failed->second.message();
  EXPECT_EQ(head(), hash_of(failing.block));
  EXPECT_FALSE(applied(failing.block));
  EXPECT_EQ(*chain().ring_state().outputs().out_count(), 0u);

  const RingBlock side = factory_.child(genesis);
  ASSERT_TRUE(accept(side));
  ASSERT_TRUE(accept(factory_.child(side.block)));
  EXPECT_EQ(canon(1), hash_of(side.block));
  EXPECT_FALSE(parked(ringless));
  EXPECT_EQ(*chain().ring_state().outputs().out_count(), 2u);
  EXPECT_FALSE(chain().native_progress().catching_up());
}

// Any peer may send a payload for any block: one that does not match the block's commitment is left
// aside as the block becomes canonical, as if it had not come, and the call after a payload is
// stored says why it cannot be applied. A block that commits to no payload waits for none,
// whatever is stored under its hash.
TEST_F(AcceptTest, PayloadThatDoesNotMatchItsBlockIsLeftAside) {
  const wire::BlockV1 genesis = factory_.genesis();
  ASSERT_TRUE(chain().store_block(genesis));
  RingBlock made = factory_.child(genesis);
  const std::vector<MurokNativeTxV1> right = made.payload;
  const std::string want = ring_payload_commitment_hex(made.payload);
  made.payload.push_back(RingBlockFactory::transfer(900003));
  ASSERT_TRUE(accept(made));
  EXPECT_EQ(head(), hash_of(made.block));
  EXPECT_FALSE(applied(made.block));
  EXPECT_TRUE(chain().native_progress().catching_up());
  const auto foreign = chain().apply_stored_payloads_in_order();
  ASSERT_TRUE(foreign && foreign->failed);
  EXPECT_EQ(foreign->failed->second.message(),
            "ring payload commitment mismatch: got=" + ring_payload_commitment_hex(made.payload) + " want=" + want);
  ASSERT_TRUE(store_murok_native_block_payload(db_, right, hash_of(made.block)));
  const auto matching = chain().apply_stored_payloads_in_order();
  ASSERT_TRUE(matching);
  EXPECT_FALSE(matching->failed);
  EXPECT_TRUE(applied(made.block));

  const wire::BlockV1 bare = blocks().child(made.block);
  ASSERT_TRUE(store_murok_native_block_payload(db_, made.payload, hash_of(bare)));
  ASSERT_TRUE(chain().store_block(bare));
  EXPECT_EQ(head(), hash_of(bare));
  EXPECT_FALSE(applied(bare));
  EXPECT_EQ(chain().native_progress(), (chainstate::NativeProgress{2, 2, std::nullopt}));
}

// A heavier branch whose second block breaks a rule as it is attached: the head returns to the old
// tip with the UTXO, key-image and output sets it had; the failing block and the branch above it are
// marked, so a later child of the branch is refused before anything is written, also after a
// restart, and so is a child of a block stored on top of the failing one before it failed. The
// branch's first block, valid, is not marked.
TEST_F(AcceptTest, FailedSwitchReturnsToTheOldTipAndMarksTheBranch) {
  struct Row {
    std::string name;
    std::function<RingBlock(RingBlockFactory&, const wire::BlockV1&)> second;
    std::function<bool(const common::Error&)> refusal;
  };
  const Row rows[] = {
      {"transparent gate",
       [](RingBlockFactory& f, const wire::BlockV1& parent) {
         return f.child(parent, {}, {.extra_txs = {testing::transparent_tx()}});
       },
       [](const common::Error& e) { return e.is(kTransparentTxRejectedError); }},
      {"payload failing its checks",
       [](RingBlockFactory& f, const wire::BlockV1& parent) {
         return f.child(parent, {murokconsensus::testing::fake_transfer(900004, 2, 7)});
       },
       [](const common::Error& e) { return e.is(murokconsensus::kRingMemberMissingError); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    common::testing::TempDir dir;
    RingBlockFactory factory(testing::easy_params());
    const wire::BlockV1 genesis = factory.genesis();
    const std::vector<RingBlock> old_branch = factory.mint_chain(genesis, 3);
    std::vector<RingBlock> branch{factory.child(genesis)};
    branch.push_back(row.second(factory, branch.back().block));
    branch.push_back(factory.child(branch.back().block));
    branch.push_back(factory.child(branch.back().block));
    const RingBlock later = factory.child(branch.back().block);
    const RingBlock sibling = factory.child(branch[1].block, {}, {.tag = 3});
    const RingBlock cousin = factory.child(branch[1].block, {}, {.tag = 5});  // stored before the failure
    const RingBlock nephew = factory.child(cousin.block);
    {
      store::DB db = store::testing::open_test_store(dir.path());
      testing::FakeVerifiedChain chain(db, factory.blocks().params());
      ASSERT_TRUE(chain->store_block(genesis));
      for (const RingBlock& made : old_branch) ASSERT_TRUE(testing::accept(*chain, db, made));
      // None heavier than the old tip: stored only.
      for (const RingBlock* made : std::initializer_list<const RingBlock*>{&branch[0], &branch[1], &branch[2], &cousin}) {
        ASSERT_TRUE(testing::accept(*chain, db, *made));
      }
      const auto sets = [&] {
        std::vector<store::testing::StoreImage> images;
        for (std::string_view family : {dbkeys::kUtxoPrefix, dbkeys::kKeyImagePrefix, dbkeys::kOutPrefix,
                                        dbkeys::kCanonPrefix, dbkeys::kHeadKey}) {
          images.push_back(store::testing::store_image(db, family));
        }
        return images;
      };
      const auto before = sets();
      const auto refused = testing::accept(*chain, db, branch[3]);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(row.refusal(refused.error())) << refused.error().message();
      EXPECT_EQ(block_outcome(refused.error()), BlockOutcome::rule);
      EXPECT_EQ(*chain->read()->head(), hash_of(old_branch.back().block));
      EXPECT_EQ(sets(), before);
      for (const RingBlock& made : old_branch) EXPECT_TRUE(chain::applied(db, made.block));
      EXPECT_FALSE(*db.get(dbkeys::invalid_block(hash_of(branch[0].block))));
      for (std::size_t i = 1; i < branch.size(); ++i) EXPECT_TRUE(*db.get(dbkeys::invalid_block(hash_of(branch[i].block))));
      EXPECT_FALSE(*db.get(common::as_bytes(dbkeys::kBranchSwitchKey)));
    }
    store::DB db = store::testing::open_test_store(dir.path());
    testing::FakeVerifiedChain restarted(db, factory.blocks().params());
    const store::testing::StoreImage image = store::testing::store_image(db);
    for (const RingBlock* made : {&later, &sibling, &nephew}) {
      const auto refused = restarted->store_block(made->block);
      EXPECT_EQ(error_of(refused), "block descends from an invalid block");
      EXPECT_EQ(block_outcome(refused.error()), BlockOutcome::rule);
    }
    EXPECT_EQ(error_of(restarted->store_block(branch[3].block)), "block marked invalid");
    EXPECT_EQ(store::testing::store_image(db), image);
  }
}

// This node failing during a switch to a heavier branch (its store refuses a write, before anything
// was detached or as the first block is attached) leaves the head on the old tip, no journal and
// nothing marked: the branch is taken with its next block.
TEST(AcceptStoreFailure, FailedWriteDuringTheSwitchMarksNothingAndIsTriedAgain) {
  // The writes of the switch: the block, the journal, two detaching batches, then the first attach.
  for (const int refused_write : {2, 4}) {
    SCOPED_TRACE(refused_write == 2 ? "the first detaching batch" : "the first attaching batch");
    common::testing::TempDir dir;
    store::testing::WriteFaults faults;
    store::testing::FaultyBackend* backend = nullptr;
    store::DB db = store::testing::open_faulty_store(dir.path(), faults, &backend);
    RingBlockFactory factory(testing::easy_params());
    testing::FakeVerifiedChain chain(db, factory.blocks().params());
    const wire::BlockV1 genesis = factory.genesis();
    ASSERT_TRUE(chain->store_block(genesis));
    const std::vector<RingBlock> old_branch = factory.mint_chain(genesis, 2);
    const std::vector<RingBlock> branch = factory.mint_chain(genesis, 4);
    for (const RingBlock& made : old_branch) ASSERT_TRUE(testing::accept(*chain, db, made));
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(testing::accept(*chain, db, branch[i]));
    ASSERT_TRUE(store_murok_native_block_payload(db, branch[2].payload, hash_of(branch[2].block)));
    faults.refuse_at = backend->writes() + refused_write;
    const auto failed = chain->store_block(branch[2].block);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "injected write failure");
    EXPECT_EQ(block_outcome(failed.error()), BlockOutcome::own_failure);
    EXPECT_EQ(*chain->read()->head(), hash_of(old_branch.back().block));
    EXPECT_TRUE(store::testing::store_image(db, dbkeys::kInvalidBlockPrefix).empty());
    EXPECT_FALSE(*db.get(common::as_bytes(dbkeys::kBranchSwitchKey)));

    ASSERT_TRUE(testing::accept(*chain, db, branch[3]));
    EXPECT_EQ(*chain->read()->head(), hash_of(branch[3].block));
    for (const RingBlock& made : branch) EXPECT_TRUE(*murok_native_block_payload_applied(db, hash_of(made.block)));
  }
}

// After a switch the rolling window is refilled from the stored blocks: a pruned block is left
// out of it, and a stored block that no longer reads is this node's failure, reported as such (the
// switch itself has committed).
TEST_F(AcceptTest, SwitchRefillsTheWindowAndReportsABlockThatNoLongerReads) {
  struct Row {
    std::string name;
    std::optional<Bytes> genesis_raw;  // nullopt: pruned
    std::string result;
  };
  const Row rows[] = {
      {"genesis pruned", std::nullopt, "stored"},
      {"genesis unreadable", Bytes{0x00}, "short block"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    testing::FakeVerifiedChain chain(db, factory_.blocks().params());
    const wire::BlockV1 genesis = factory_.genesis();
    ASSERT_TRUE(chain->store_block(genesis));
    const std::vector<RingBlock> old_branch = factory_.mint_chain(genesis, 1);
    const std::vector<RingBlock> branch = factory_.mint_chain(genesis, 2);
    ASSERT_TRUE(testing::accept(*chain, db, old_branch[0]));
    ASSERT_TRUE(testing::accept(*chain, db, branch[0]));
    const Bytes genesis_key = dbkeys::raw_block(0, hash_of(genesis));
    ASSERT_TRUE(row.genesis_raw ? db.put(genesis_key, *row.genesis_raw) : db.del(genesis_key));
    const auto switched = testing::accept(*chain, db, branch[1]);
    EXPECT_EQ(error_of(switched), row.result);
    if (switched) {
      EXPECT_EQ(chain->rolling_snapshot().blocks_counted, 2);
    } else {
      EXPECT_EQ(block_outcome(switched.error()), BlockOutcome::own_failure);
    }
    EXPECT_EQ(*chain->read()->head(), hash_of(branch[1].block));
  }
}

// A block that extends the chain takes its slot in the rolling window as it is applied, without
// the window being refilled from the store; after extensions and a switch that detached, the window
// is the one a chain opened over the same store refills.
TEST_F(AcceptTest, RollingWindowFollowsExtensionsAndSwitchesAsARefillWould) {
  const auto refilled = [&] {
    testing::FakeVerifiedChain reopened(db_, factory_.blocks().params());
    return reopened->rolling_snapshot();
  };
  const wire::BlockV1 genesis = factory_.genesis();
  ASSERT_TRUE(chain().store_block(genesis));
  const std::vector<RingBlock> old_branch = factory_.mint_chain(genesis, 2);
  accept_all(old_branch);
  EXPECT_EQ(chain().rolling_snapshot().end_height, 2);
  EXPECT_EQ(chain().rolling_snapshot(), refilled());

  const std::vector<RingBlock> branch = factory_.mint_chain(genesis, 3);
  accept_all(branch);
  ASSERT_EQ(head(), hash_of(branch.back().block));
  EXPECT_EQ(chain().rolling_snapshot(), refilled());

  accept_all(factory_.mint_chain(branch.back().block, 2));
  const RollingStatsSnapshot extended = chain().rolling_snapshot();
  EXPECT_EQ(extended.blocks_counted, 6);
  EXPECT_EQ(extended.end_height, 5);
  EXPECT_EQ(extended, refilled());
}

// The pool's checks scripted by key image: one fails its precheck, one its artifact verification.
struct ScriptedChecks final : mempool::V3Checks {
  Hash precheck_refused{};
  Hash artifact_refused{};

  common::Result<muroknative::MurokArtifactSummary> precheck(murokconsensus::ConsensusLimits,
                                                             const MurokNativeTxV1& tx) const override {
    if (tx.vin.at(0).key_image == precheck_refused) return common::fail("scripted precheck refusal");
    muroknative::MurokArtifactSummary summary;
    summary.ring_commitment_hashes.assign(tx.vin.size(), {});
    summary.nullifiers = {tx.vin.at(0).key_image};
    return summary;
  }
  std::uint64_t cost(const MurokNativeTxV1&) const override { return 1000; }
  common::Status verify_artifact(common::ByteSpan, const muroknative::MurokArtifactSummary& summary) const override {
    if (summary.nullifiers.at(0) == artifact_refused) return common::fail("scripted artifact refusal");
    return {};
  }
};

// A parked transaction leaves the park when the pool takes it or refuses it for a reason no later
// block can change; it stays for every other refusal.
TEST_F(AcceptTest, DrainKeepsOnlyTransactionsThatMayYetBeAdmitted) {
  const MurokNativeTxV1 admitted = RingBlockFactory::transfer(900101);
  const MurokNativeTxV1 malformed_for_good = RingBlockFactory::transfer(900102);
  const MurokNativeTxV1 artifact_refused = RingBlockFactory::transfer(900103);
  const MurokNativeTxV1 spent_on_chain = RingBlockFactory::transfer(900104);
  for (const MurokNativeTxV1& tx : {admitted, malformed_for_good, artifact_refused, spent_on_chain}) {
    ASSERT_TRUE(db_.put(dbkeys::ring_reorg(muroknative::tx_id(tx)), muroknative::serialize_full(tx)));
  }
  const Bytes unreadable_key = dbkeys::ring_reorg(Hash{0x99});
  ASSERT_TRUE(db_.put(unreadable_key, Bytes{0x01}));
  ASSERT_TRUE(db_.put(dbkeys::key_image(spent_on_chain.vin[0].key_image), Bytes{0x05}));

  EXPECT_TRUE(chain().settle_ring_pool(nullptr, {.applied = {}, .parked = true}));
  EXPECT_TRUE(parked(admitted));

  ScriptedChecks checks;
  checks.precheck_refused = malformed_for_good.vin[0].key_image;
  checks.artifact_refused = artifact_refused.vin[0].key_image;
  std::vector<std::string> lines;
  common::Logger log([&](std::string_view line) { lines.emplace_back(line); });
  mempool::MempoolV21Config config;
  config.chain_state = &chain().ring_state();
  config.backend = &murokconsensus::cost_model();
  config.checks = &checks;
  config.log = &log;
  mempool::MempoolV21 pool(config);
  ASSERT_TRUE(chain().settle_ring_pool(&pool, {.applied = {}, .parked = true}));
  EXPECT_TRUE(pool.has_tx(muroknative::tx_id(admitted)));
  EXPECT_FALSE(parked(admitted));
  EXPECT_FALSE(parked(malformed_for_good));
  EXPECT_TRUE(parked(artifact_refused));
  EXPECT_FALSE(parked(spent_on_chain));
  EXPECT_TRUE(db_.get(unreadable_key)->has_value());
}

// What a branch switch reports to the pool, and the store work the park costs. Applying payloads
// deletes nothing under "b2:ringreorg:" (no key was ever written there) and offering walks no park
// while none is parked. A switch away parks the transfer and reports it; settling the pool takes it
// back, the one walk and delete of the park. The switch back applies it again and reports it, with
// nothing parked, nothing to delete and nothing to walk.
TEST(PayloadReports, ASwitchReportsWhatItAppliedAndParkedAndOnlyAParkCostsStoreWork) {
  common::testing::TempDir dir;
  const store::testing::WriteFaults faults;
  store::testing::FaultyBackend* backend = nullptr;
  store::DB db = store::testing::open_faulty_store(dir.path(), faults, &backend);
  RingBlockFactory factory(testing::easy_params());
  testing::FakeVerifiedChain chain(db, factory.blocks().params());
  const auto in_park = [](const std::vector<Bytes>& keys) {
    return std::ranges::count_if(keys, [](const Bytes& key) {
      return std::string_view(reinterpret_cast<const char*>(key.data()), key.size())
          .starts_with(dbkeys::kRingReorgPrefix);
    });
  };
  const auto park_deletes = [&] { return in_park(backend->deleted()); };
  const auto park_walks = [&] { return in_park(backend->walked()); };
  const auto walks_at_open = park_walks();
  ScriptedChecks checks;
  mempool::MempoolV21Config config;
  config.chain_state = &(*chain).ring_state();
  config.backend = &murokconsensus::cost_model();
  config.checks = &checks;
  mempool::MempoolV21 pool(config);
  PayloadChanges changes;
  const auto offer = [&](const RingBlock& made) {
    EXPECT_TRUE(store_murok_native_block_payload(db, made.payload, hash_of(made.block)));
    EXPECT_TRUE(chain->store_block(made.block, &changes));
    EXPECT_TRUE(chain->settle_ring_pool(&pool, changes));
  };
  const auto txids = [](std::initializer_list<const MurokNativeTxV1*> txs) {
    std::vector<Hash> ids;
    for (const MurokNativeTxV1* tx : txs) ids.push_back(muroknative::tx_id(*tx));
    return ids;
  };

  const wire::BlockV1 last_mint = testing::accept_mint_ring(*chain, db, factory);
  const MurokNativeTxV1 transfer = RingBlockFactory::transfer(900401);
  const Hash transfer_id = muroknative::tx_id(transfer);
  const RingBlock carrying = factory.child(last_mint, {transfer});
  offer(carrying);
  EXPECT_EQ(changes.applied, txids({&carrying.payload[0], &transfer}));
  EXPECT_FALSE(changes.parked);

  const RingBlock better = factory.child(last_mint, {}, {.tag = 1});
  const RingBlock better_tip = factory.child(better.block);
  offer(better);
  EXPECT_TRUE(changes.empty()) << "a block of equal work keeps the head";
  EXPECT_EQ(park_deletes(), 0);
  EXPECT_EQ(park_walks(), walks_at_open);
  offer(better_tip);
  EXPECT_EQ(changes.applied, txids({&better.payload[0], &better_tip.payload[0]}));
  EXPECT_TRUE(changes.parked);
  EXPECT_TRUE(pool.has_tx(transfer_id));
  EXPECT_EQ(park_deletes(), 1);
  EXPECT_EQ(park_walks(), walks_at_open + 1);

  const RingBlock back = factory.child(carrying.block);
  const RingBlock back_tip = factory.child(back.block);
  offer(back);
  offer(back_tip);
  EXPECT_EQ(changes.applied, txids({&carrying.payload[0], &transfer, &back.payload[0], &back_tip.payload[0]}));
  EXPECT_FALSE(changes.parked);
  EXPECT_FALSE(pool.has_tx(transfer_id));
  EXPECT_EQ(park_deletes(), 1);
  EXPECT_EQ(park_walks(), walks_at_open + 1);
}

// A mined block and its payload are written in one hold of the chain lock: the payload is applied
// with the block, and its transactions are reported applied, when the block becomes the head; a
// block that loses the tie keeps its payload stored, unapplied, and reports nothing.
TEST_F(AcceptTest, MinedBlockStoresAndAppliesItsPayloadAndReportsItOnlyAsTheHead) {
  const wire::BlockV1 last_mint = testing::accept_mint_ring(chain(), db_, factory_);
  const MurokNativeTxV1 transfer = RingBlockFactory::transfer(900301);
  const RingBlock first = factory_.child(last_mint, {transfer});
  const RingBlock sibling = factory_.child(last_mint, {transfer}, {.tag = 1});
  PayloadChanges changes;
  auto stored = chain().store_mined_block(first.block, first.payload, &changes);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, hash_of(first.block));
  EXPECT_EQ(head(), hash_of(first.block));
  EXPECT_TRUE(applied(first.block));
  EXPECT_TRUE(key_image_spent(transfer));
  EXPECT_EQ(changes.applied, (std::vector<Hash>{muroknative::tx_id(first.payload[0]), muroknative::tx_id(transfer)}));
  EXPECT_FALSE(changes.parked);

  auto side = chain().store_mined_block(sibling.block, sibling.payload, &changes);
  ASSERT_TRUE(side);
  EXPECT_EQ(head(), hash_of(first.block));
  EXPECT_FALSE(applied(sibling.block));
  EXPECT_EQ(**load_murok_native_block_payload(db_, hash_of(sibling.block)), sibling.payload);
  EXPECT_TRUE(changes.empty());

  // A refused block stores nothing, its payload included.
  RingBlock orphan = factory_.child(first.block, {});
  orphan.block.header.prev_hash = Hash{0x42};
  EXPECT_EQ(error_of(chain().store_mined_block(orphan.block, orphan.payload, &changes)), "unknown prev");
  EXPECT_EQ(*load_murok_native_block_payload(db_, hash_of(orphan.block)), std::nullopt);
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace tarvel::chain
