// Ring payloads are applied in chain order, whatever order they arrive in: a block whose payload
// has not come holds back the payloads above it, and the native state a node ends with is the one
// of a node that got every payload with its block.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using common::Bytes;
using testing::RingBlock;
using testing::RingBlockFactory;

Hash hash_of(const RingBlock& made) { return made.block.header.hash_le(); }

// What the native state is: outputs by global index with their metadata, key images, undo records,
// where each transaction was mined, the fee rates, the applied flags and the native height. (The
// commitment-hash index is a cache that lookups fill, and the park holds what left the chain.)
std::vector<store::testing::StoreImage> native_images(const store::DB& db) {
  std::vector<store::testing::StoreImage> images;
  for (std::string_view family :
       {dbkeys::kOutPrefix, dbkeys::kOutMetaPrefix, dbkeys::kOutCountKey, dbkeys::kKeyImagePrefix,
        dbkeys::kNativeUndoPrefix, dbkeys::kRingTxIndexPrefix, dbkeys::kRingVweightFeeRatePrefix,
        dbkeys::kRingAppliedPrefix, dbkeys::kNativeHeightKey}) {
    images.push_back(store::testing::store_image(db, family));
  }
  return images;
}

class PayloadOrderTest : public ::testing::Test {
 protected:
  PayloadOrderTest() : factory_(testing::easy_params()), genesis_(factory_.genesis()) {
    mints_ = factory_.mint_chain(genesis_, testing::kMintRingSize);
    const wire::BlockV1& last_mint = mints_.back().block;
    h_ = factory_.child(last_mint, {RingBlockFactory::transfer(910001)});
    h1_ = factory_.child(h_.block, {RingBlockFactory::transfer(910002)});
  }

  const params::ChainParams& params() { return factory_.blocks().params(); }

  // The native state of a node that got `blocks` after the mints, each with its payload.
  std::vector<store::testing::StoreImage> in_order(const std::vector<const RingBlock*>& blocks) {
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    testing::FakeVerifiedChain chain(db, params());
    ring_on(*chain, db);
    for (const RingBlock* made : blocks) EXPECT_TRUE(testing::accept(*chain, db, *made));
    EXPECT_FALSE(chain->native_progress().catching_up());
    return native_images(db);
  }

  void ring_on(Chain& chain, store::DB& db) {
    ASSERT_TRUE(chain.store_block(genesis_));
    for (const RingBlock& made : mints_) ASSERT_TRUE(testing::accept(chain, db, made));
  }

  // H stored without its payload, then H+1 with its own: H+1's waits.
  void gap_at_h(Chain& chain, store::DB& db) {
    ring_on(chain, db);
    ASSERT_TRUE(chain.store_block(h_.block));
    ASSERT_TRUE(testing::accept(chain, db, h1_));
    EXPECT_EQ(*chain.read()->head(), hash_of(h1_));
  }

  void expect_waiting_at_h(Chain& chain, store::DB& db) {
    EXPECT_FALSE(*murok_native_block_payload_applied(db, hash_of(h1_)));
    EXPECT_FALSE(*chain.ring_state().key_images().has(h1_.payload[1].vin[0].key_image));
    EXPECT_EQ(*chain.ring_state().outputs().out_count(), testing::kMintRingSize);
    EXPECT_EQ(chain.native_progress(), (chainstate::NativeProgress{64, 66, chainstate::PayloadGap{65, hash_of(h_)}}));
    const auto unapplied = chain.unapplied_payload_blocks();
    ASSERT_TRUE(unapplied);
    EXPECT_EQ(*unapplied, (std::vector<chainstate::PayloadGap>{{65, hash_of(h_)}, {66, hash_of(h1_)}}));
  }

  // H's payload arrives: H's and H+1's are applied, in that order, by the one call.
  void fill_gap(Chain& chain, store::DB& db) {
    ASSERT_TRUE(store_murok_native_block_payload(db, h_.payload, hash_of(h_)));
    auto filled = chain.apply_stored_payloads_in_order();
    ASSERT_TRUE(filled);
    EXPECT_FALSE(filled->failed);
    ASSERT_EQ(filled->applied.size(), 2u);
    EXPECT_EQ(filled->applied[0].hash, hash_of(h_));
    EXPECT_EQ(filled->applied[1].hash, hash_of(h1_));
    EXPECT_EQ(chain.native_progress(), (chainstate::NativeProgress{66, 66, std::nullopt}));
    // The stored figure: the height as 8 bytes big-endian.
    const auto native = db.get(common::as_bytes(dbkeys::kNativeHeightKey));
    ASSERT_TRUE(native && *native);
    EXPECT_EQ(common::to_hex(**native), "0000000000000042");
  }

  RingBlockFactory factory_;
  wire::BlockV1 genesis_;
  std::vector<RingBlock> mints_;
  RingBlock h_;
  RingBlock h1_;
};

// H+1's payload arrives (with its block) before H's: it is stored, not applied; H's arrives and
// both are applied in order, leaving the state of a node that got them in order. The same with the
// node restarted between the two arrivals, and from a store that an earlier version left with H+1's
// payload applied above the missing H: opening it takes H+1's back and says so.
TEST_F(PayloadOrderTest, PayloadsApplyInChainOrderWhateverOrderTheyArrive) {
  const auto expected = in_order({&h_, &h1_});
  enum class Between { nothing, restart, earlier_version };
  for (const Between between : {Between::nothing, Between::restart, Between::earlier_version}) {
    SCOPED_TRACE(int(between));
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    std::optional<testing::FakeVerifiedChain> chain(std::in_place, db, params());
    gap_at_h(**chain, db);
    expect_waiting_at_h(**chain, db);
    std::vector<std::string> lines;
    common::Logger log([&](std::string_view line) { lines.emplace_back(line.substr(0, line.find('\n'))); });
    if (between == Between::earlier_version) {
      // As the earlier version did: H+1's payload applied on whatever lay below, no native height kept.
      ASSERT_TRUE((*chain)->ring_state().connect_block(66, h1_.payload, hash_of(h1_)));
      store::Batch batch;
      batch.put(dbkeys::ring_applied(hash_of(h1_)), Bytes{0x01});
      for (std::uint32_t i = 0; i < h1_.payload.size(); ++i) {
        batch.put(dbkeys::ring_tx_index(muroknative::tx_id(h1_.payload[i])), encode_tx_location({hash_of(h1_), i, 66}));
      }
      batch.del(common::as_bytes(dbkeys::kNativeHeightKey));
      ASSERT_TRUE(db.write_batch(batch));
      ASSERT_EQ(*(*chain)->ring_state().outputs().out_count(), testing::kMintRingSize + 3);
    }
    if (between != Between::nothing) {
      chain.reset();
      chain.emplace(db, params(), &log);
      expect_waiting_at_h(**chain, db);
    }
    const std::string waiting =
        "[MurokNative][Resume] native state catching up native_height=64 missing_height=65 block=" +
        common::to_hex(hash_of(h_));
    const std::string taken_back =
        "[MurokNative][Resume] ring payloads applied above a missing one taken back "
        "heights=66 missing_height=65 block=" +
        common::to_hex(hash_of(h_));
    switch (between) {
      case Between::nothing: EXPECT_TRUE(lines.empty()); break;
      case Between::restart: EXPECT_EQ(lines, std::vector<std::string>{waiting}); break;
      case Between::earlier_version: EXPECT_EQ(lines, (std::vector<std::string>{taken_back, waiting})); break;
    }
    fill_gap(**chain, db);
    EXPECT_EQ(native_images(db), expected);
  }
}

// A heavier branch that forks below the missing payload takes the chain: the waiting blocks leave
// without native state to take back, the branch's payloads are applied. H's payload arrives and the
// first branch, grown heavier again, returns: the branch's payloads are taken back and H's, H+1's
// and those above are applied in order. Each time the state is that of a node that got the winning
// branch in order.
TEST_F(PayloadOrderTest, ReorganisationAcrossTheGapAppliesEachBranchInOrder) {
  const wire::BlockV1& last_mint = mints_.back().block;
  std::vector<RingBlock> other{factory_.child(last_mint, {RingBlockFactory::transfer(910011)}, {.tag = 7})};
  other.push_back(factory_.child(other.back().block, {RingBlockFactory::transfer(910012)}));
  other.push_back(factory_.child(other.back().block));
  const RingBlock h2 = factory_.child(h1_.block);
  const RingBlock h3 = factory_.child(h2.block, {RingBlockFactory::transfer(910013)});
  const auto expected_other = in_order({&other[0], &other[1], &other[2]});
  const auto expected_back = in_order({&h_, &h1_, &h2, &h3});

  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path());
  testing::FakeVerifiedChain chain(db, params());
  gap_at_h(*chain, db);
  for (const RingBlock& made : other) ASSERT_TRUE(testing::accept(*chain, db, made));
  EXPECT_EQ(*chain->read()->head(), hash_of(other.back()));
  EXPECT_EQ(native_images(db), expected_other);

  ASSERT_TRUE(store_murok_native_block_payload(db, h_.payload, hash_of(h_)));
  auto off_the_chain = chain->apply_stored_payloads_in_order();
  ASSERT_TRUE(off_the_chain);
  EXPECT_TRUE(off_the_chain->applied.empty());
  EXPECT_FALSE(*murok_native_block_payload_applied(db, hash_of(h_)));

  ASSERT_TRUE(testing::accept(*chain, db, h2));
  ASSERT_TRUE(testing::accept(*chain, db, h3));
  EXPECT_EQ(*chain->read()->head(), hash_of(h3));
  EXPECT_EQ(native_images(db), expected_back);
  EXPECT_FALSE(chain->native_progress().catching_up());
  for (const RingBlock& left : other) {
    EXPECT_EQ(db.get(dbkeys::ring_reorg(muroknative::tx_id(left.payload.back())))->has_value(),
              left.payload.size() > 1);
  }
}

}  // namespace
}  // namespace tarvel::chain
