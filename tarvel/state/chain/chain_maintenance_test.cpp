// Rewind, reindex and prune.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using testing::RingBlock;
using testing::RingBlockFactory;

Hash hash_of(const wire::BlockV1& block) { return block.header.hash_le(); }

// Fixture over one store and one chain, both new for each test. Tests act through chain() and then
// often look at the store itself with has() and image(), so those checks do not depend on the
// chain's own readers.
class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() : factory_(testing::easy_params()) {}

  Chain& chain() { return *chain_; }
  // Stores a run of blocks from genesis up and returns them, so index i is height i and the tip is
  // length - 1: accept_plain(31) leaves the tip at height 30.
  std::vector<wire::BlockV1> accept_plain(std::size_t length) {
    std::vector<wire::BlockV1> made = factory_.blocks().chain(length);
    for (const wire::BlockV1& block : made) EXPECT_TRUE(chain().store_block(block));
    return made;
  }
  store::testing::StoreImage image() const { return store::testing::store_image(db_); }
  bool has(const common::Bytes& key) { return db_.get(key)->has_value(); }

  // Clears the lines first, so lines_ holds just the latest run's output, each line with its
  // newline.
  common::Status reindex() {
    lines_.clear();
    common::Logger log([this](std::string_view line) { lines_.emplace_back(line); }, common::LogPrefix::none);
    return chain().reindex_canonical_state(log, clock_);
  }

  // Declaration order matters. Members are built top to bottom, so the store finds its directory
  // and chain_ finds db_ and factory_ ready; they are destroyed in reverse, the chain before its
  // store and the store before its directory.
  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
  RingBlockFactory factory_;
  testing::FakeVerifiedChain chain_{db_, factory_.blocks().params()};
  common::FakeClock clock_;
  std::vector<std::string> lines_;
};

TEST_F(MaintenanceTest, RewindTargetsThatChangeNothing) {
  EXPECT_TRUE(chain().rewind_to_height(0, true));  // empty chain
  accept_plain(4);
  const store::testing::StoreImage before = image();
  // The tip is at height 3, so 3 is the tip itself and 9 lies above it: both succeed with nothing
  // to disconnect.
  EXPECT_TRUE(chain().rewind_to_height(3, true));
  EXPECT_TRUE(chain().rewind_to_height(9, true));
  const auto negative = chain().rewind_to_height(-1, true);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "rewind target < 0");
  EXPECT_EQ(image(), before);
}

TEST_F(MaintenanceTest, RewindKeepsOrForgetsTheBlocksAbove) {
  for (const bool purge : {false, true}) {
    common::testing::TempDir dir;
    store::DB db = store::testing::open_test_store(dir.path());
    testing::FakeVerifiedChain fresh(db, factory_.blocks().params());
    const std::vector<wire::BlockV1> blocks = factory_.blocks().chain(6);
    for (const wire::BlockV1& block : blocks) ASSERT_TRUE(fresh->store_block(block));
    // A value under the older key as well, to show that a purge clears both places a block can be
    // stored in.
    ASSERT_TRUE(db.put(dbkeys::legacy_block(hash_of(blocks[5])), common::Bytes{0x01}));
    ASSERT_TRUE(fresh->rewind_to_height(3, purge));
    EXPECT_EQ(*fresh->read()->head(), hash_of(blocks[3]));
    EXPECT_EQ(*fresh->read()->canon_hash(4), std::nullopt);
    EXPECT_FALSE(fresh->utxo().get(blocks[4].txs[0].txid(), 0)->has_value());
    for (const std::size_t i : {4u, 5u}) {
      const Hash hash = hash_of(blocks[i]);
      EXPECT_EQ(db.get(dbkeys::block_index(hash))->has_value(), !purge) << i;
      EXPECT_EQ(db.get(dbkeys::raw_block(std::int64_t(i), hash))->has_value(), !purge) << i;
      EXPECT_EQ(db.get(dbkeys::tx_index(blocks[i].txs[0].txid()))->has_value(), !purge) << i;
    }
    EXPECT_EQ(db.get(dbkeys::legacy_block(hash_of(blocks[5])))->has_value(), !purge);
    // This child at height 6 builds on the removed blocks[5]. It can be stored while its parent's
    // index record is kept, and has an unknown parent once that record is purged.
    const wire::BlockV1 child_of_removed = factory_.blocks().child(blocks[5]);
    const auto child = fresh->store_block(child_of_removed);
    EXPECT_EQ(child ? std::string() : child.error().message(), purge ? "unknown prev" : "");
    if (purge) {
      // A purged block may come back: blocks[4] extends the head left at height 3 and becomes the
      // head again.
      ASSERT_TRUE(fresh->store_block(blocks[4]));
      EXPECT_EQ(*fresh->read()->head(), hash_of(blocks[4]));
    }
  }
}

TEST_F(MaintenanceTest, RewindBeyondTheReorganisationLimitChangesNothing) {
  // Heights 0 to 145: going back to 0 would disconnect 145 blocks, one more than the limit of 144.
  accept_plain(146);
  const store::testing::StoreImage before = image();
  const auto rewound = chain().rewind_to_height(0, true);
  ASSERT_FALSE(rewound);
  EXPECT_EQ(rewound.error().message(), "reorg too deep");
  const TooDeepSwitch* refused = rewound.error().value_of(kReorgTooDeepError);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->fork_height, 0);
  EXPECT_EQ(refused->disconnect, 145);
  EXPECT_EQ(refused->limit, 144);
  EXPECT_EQ(image(), before);
  // From 145 to 1 is 144 disconnects, exactly the limit, so this succeeds and also shows that the
  // refusal left the chain usable.
  EXPECT_TRUE(chain().rewind_to_height(1, false));
}

// A rewind is a reorganisation: ring payloads above the target are taken back and their
// transfers parked.
TEST_F(MaintenanceTest, RewindTakesBackRingPayloads) {
  const wire::BlockV1 last_mint = testing::accept_mint_ring(chain(), db_, factory_);
  const MurokNativeTxV1 transfer = RingBlockFactory::transfer(900011);
  const RingBlock carrying = factory_.child(last_mint, {transfer});
  ASSERT_TRUE(testing::accept(chain(), db_, carrying));
  // The last mint is at height 64 and the carrying block at 65, so only the transfer's block
  // leaves.
  ASSERT_TRUE(chain().rewind_to_height(64, false));
  EXPECT_FALSE(*chain().ring_state().key_images().has(transfer.vin[0].key_image));
  EXPECT_TRUE(has(dbkeys::ring_reorg(muroknative::tx_id(transfer))));
  EXPECT_EQ(*chain().ring_state().outputs().out_count(), testing::kMintRingSize);
}

TEST_F(MaintenanceTest, PruneDeletesRawBlocksAndUndoRecordsBelowTheCutOff) {
  const std::vector<wire::BlockV1> blocks = accept_plain(31);
  EXPECT_EQ(*chain().prune_now(false, 10), 0);
  EXPECT_EQ(*chain().prune_now(true, 0), 0);  // keeps 2016
  // The cut-off is the tip height less the number kept. 30 - 30 = 0 has no height below it; 30 -
  // 10 = 20 on the next line removes heights 0 to 19, which is 20 blocks.
  EXPECT_EQ(*chain().prune_now(true, 30), 0);
  EXPECT_EQ(*chain().prune_now(true, 10), 20);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Hash hash = hash_of(blocks[i]);
    EXPECT_EQ(has(dbkeys::raw_block(std::int64_t(i), hash)), i >= 20) << i;
    if (i > 0) {
      EXPECT_EQ(has(dbkeys::undo(std::int64_t(i), hash)), i >= 20) << i;
    }
    // The index record and canonical entry stay at pruned heights too, so a pruned block is still
    // known although its bytes are gone.
    EXPECT_TRUE(has(dbkeys::block_index(hash))) << i;
    EXPECT_TRUE(has(dbkeys::canon(std::int64_t(i)))) << i;
  }
}

TEST_F(MaintenanceTest, DeleteByPrefixWorksInBatchesOfAThousand) {
  // With batches of a thousand, 2500 keys take two full batches and a last one of 500, which
  // covers both the repetition and the short final round.
  for (int i = 0; i < 2500; ++i) {
    common::ByteWriter key;
    key.text("b2:test:").u32be(std::uint32_t(i));
    ASSERT_TRUE(db_.put(key.view(), common::Bytes{0x01}));
  }
  // Sorts after all the "b2:test:" keys, because 'u' follows 't', and must outlive the deletion.
  ASSERT_TRUE(db_.put(common::as_bytes("b2:tesu"), common::Bytes{0x02}));
  const PrefixDeletion wiped = delete_by_prefix(db_, common::as_bytes("b2:test:"));
  EXPECT_TRUE(wiped.status);
  EXPECT_EQ(wiped.deleted, 2500u);
  const store::testing::StoreImage left = image();
  // The first key at or after the prefix is now the neighbour, so no key with the prefix is left.
  // Both iterators would also be equal if the neighbour were gone and each stood at the end, hence
  // the check that follows.
  EXPECT_EQ(left.lower_bound(common::Bytes{'b', '2', ':', 't', 'e', 's', 't', ':'}),
            left.find(common::Bytes{'b', '2', ':', 't', 'e', 's', 'u'}));
  EXPECT_TRUE(has(common::Bytes{'b', '2', ':', 't', 'e', 's', 'u'}));
}

// The replay rebuilds exactly what block acceptance wrote, the key images of applied ring
// payloads included (they share the wiped family).
TEST_F(MaintenanceTest, ReindexRebuildsTheDerivedFamiliesAndNativeKeyImages) {
  const wire::BlockV1 last_mint = testing::accept_mint_ring(chain(), db_, factory_);
  const MurokNativeTxV1 transfer = RingBlockFactory::transfer(900021);
  const RingBlock carrying = factory_.child(last_mint, {transfer});
  ASSERT_TRUE(testing::accept(chain(), db_, carrying));
  // Taken before the refusal marker below is written, so the later comparison proves two things:
  // the derived records are rebuilt byte for byte, and the marker is gone.
  const store::testing::StoreImage before = image();
  // A block once refused is judged afresh when it comes again.
  ASSERT_TRUE(db_.put(dbkeys::invalid_block(Hash{0x07}), common::Bytes{0x01}));

  ASSERT_TRUE(reindex());
  EXPECT_EQ(image(), before);
  EXPECT_TRUE(*chain().ring_state().key_images().has(transfer.vin[0].key_image));
  const std::string tip_hex = common::to_hex(hash_of(carrying.block));
  // Heights 0 to 65 are 66 blocks, which gives the repeated 66; the single key image is the
  // transfer's. The elapsed time is 0s because the test never moves the fake clock.
  const std::vector<std::string> expected = {
      "[REINDEX] Tip height=65 hash=" + tip_hex + "\n",
      "[REINDEX] wiped " + std::to_string(66) + " keys for prefix \"b2:utxo:\"\n",
      "[REINDEX] wiped 0 keys for prefix \"b2:undo:\"\n",
      "[REINDEX] wiped 1 keys for prefix \"b2:ki:\"\n",
      "[REINDEX] wiped 66 keys for prefix \"b2:txi:\"\n",
      "[REINDEX] wiped 66 keys for prefix \"b2:feerate:\"\n",
      "[REINDEX] wiped 66 keys for prefix \"b2:canon:\"\n",
      "[REINDEX] done. head=" + tip_hex + " height=65 elapsed=0s\n",
  };
  EXPECT_EQ(lines_, expected);
}

TEST_F(MaintenanceTest, ReindexRefusesBeforeWipingWhenItCannotReplay) {
  const std::vector<wire::BlockV1> blocks = accept_plain(12);
  // The tip is at 11, so keeping 5 puts the cut-off at 6 and removes the raw blocks of heights 0
  // to 5. A replay would need them from height 0 on.
  ASSERT_EQ(*chain().prune_now(true, 5), 6);
  const store::testing::StoreImage pruned = image();
  const auto refused = reindex();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "load block " + common::to_hex(hash_of(blocks[0])) + " at height 0: missing block raw");
  EXPECT_EQ(image(), pruned);

  // The raw block at height 0 is still missing, yet the error below names the gap at height 3: the
  // canonical entries are checked before a block is loaded.
  ASSERT_TRUE(db_.del(dbkeys::canon(3)));
  const store::testing::StoreImage gap = image();
  const auto missing = reindex();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing canonical hash at height 3");
  EXPECT_EQ(image(), gap);
}

}  // namespace
}  // namespace tarvel::chain
