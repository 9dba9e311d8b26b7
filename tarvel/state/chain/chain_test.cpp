/*
 * These tests write chain records straight into a key-value store in a temporary directory, then
 * check what the chain code makes of them. A block factory supplies valid linked blocks, and the
 * support writers store them as accepted blocks. Opening a Chain runs start-up steps that can
 * write to the store, so tests prepare records first, open second, and inspect the reader, the
 * rolling window or the raw store last. Tests about plain reads use a ChainReader directly, which
 * leaves the records as they were put.
 */
#include "tarvel/state/chain/chain.h"

#include <string>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain_meta.h"
#include "tarvel/state/chain/cum_work.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using common::Bytes;
using testing::BlockFactory;
using common::testing::error_of;

using store::testing::StoreImage;

class ChainTest : public ::testing::Test {
 protected:
  ChainTest() : factory_(testing::easy_params()) {}

  // Each call builds a new Chain over the same store, so the start-up steps run again. A failed
  // open is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value,
  // and gives null; callers that use the result must check it.
  std::unique_ptr<Chain> open_chain() {
    auto chain = Chain::open(db_, factory_.params());
    EXPECT_TRUE(chain) << chain.error().message();
    return chain ? std::move(*chain) : nullptr;
  }

  StoreImage image() const { return store::testing::store_image(db_); }

  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void put(std::string_view key, common::ByteSpan value) { ASSERT_TRUE(db_.put(common::as_bytes(key), value)); }

  // Must stay above db_: members are built in order and destroyed in reverse, so the directory
  // exists before the store opens in it and outlives the store.
  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path(), "filekv");
  BlockFactory factory_;
};

TEST_F(ChainTest, EmptyStore) {
  auto chain = open_chain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain->read()->head(), Hash{});
  EXPECT_EQ(*chain->read()->tip(), std::nullopt);
  // An empty store and a chain holding only genesis both report height 0; only the missing tip
  // tells them apart.
  EXPECT_EQ(*chain->read()->tip_height(), 0);
  // Start-up wrote the layout version and the (empty) commitment index's marker, nothing else.
  const StoreImage expected = {
      {Bytes(dbkeys::kDbVersionKey.begin(), dbkeys::kDbVersionKey.end()), Bytes{0x02, 0x00, 0x00, 0x00}},
      {Bytes(dbkeys::kOutCommitmentIndexBuiltKey.begin(), dbkeys::kOutCommitmentIndexBuiltKey.end()), Bytes{0x01}},
  };
  EXPECT_EQ(image(), expected);
  EXPECT_EQ(chain->rolling_snapshot().end_height, -1);
}

TEST_F(ChainTest, HeadOfAnotherLengthReadsAsEmpty) {
  // One byte either side of the 32-byte hash length, so both a truncated and an overlong value are
  // covered.
  for (std::size_t length : {31u, 33u}) {
    put(dbkeys::kHeadKey, Bytes(length, 0xAB));
    const ChainReader reader(db_);
    EXPECT_EQ(*reader.head(), Hash{}) << length;
    EXPECT_EQ(*reader.tip(), std::nullopt) << length;
  }
}

TEST_F(ChainTest, ReadsTheStoredChain) {
  const auto blocks = factory_.chain(3);
  testing::store_canonical_chain(db_, blocks);
  auto chain = open_chain();
  ASSERT_TRUE(chain);
  const Hash tip_hash = blocks[2].header.hash_le();
  EXPECT_EQ(*chain->read()->head(), tip_hash);
  EXPECT_EQ(*chain->read()->tip_height(), 2);
  auto tip = *chain->read()->tip();
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->prev, blocks[1].header.hash_le());
  EXPECT_EQ(tip->bits, blocks[2].header.bits);
  // Work adds up from genesis: heights 0, 1 and 2 each contribute the work of the easy bits,
  // giving three times that value at the tip.
  EXPECT_EQ(cum_work_value(tip->cum_work), 3 * pow::work_from_bits(testing::kEasyBits));
  EXPECT_EQ(*chain->read()->canon_hash(1), blocks[1].header.hash_le());
  EXPECT_EQ(*chain->read()->canon_hash(3), std::nullopt);
  EXPECT_EQ(*chain->read()->load_block(tip_hash), blocks[2]);
  EXPECT_EQ(*chain->read()->header_bytes(tip_hash), blocks[2].header.serialize());
  EXPECT_EQ(chain->rolling_snapshot().blocks_counted, 3);
}

// The window is filled from the store at start and then follows each block made canonical.
TEST_F(ChainTest, RollingWindowFollowsCanonicalBlocks) {
  const auto blocks = factory_.chain(4);
  testing::store_canonical_chain(db_, {blocks[0], blocks[1], blocks[2]});
  auto chain = open_chain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->rolling_snapshot().blocks_counted, 3);
  // blocks[3] was never stored, so the window must take its figures from the arguments, not from
  // the store.
  chain->update_rolling_after_canonical_apply(3, blocks[3]);
  const RollingStatsSnapshot after = chain->rolling_snapshot();
  EXPECT_EQ(after.blocks_counted, 4);
  EXPECT_EQ(after.end_height, 3);
  // Factory blocks hold just a coinbase unless extra transactions are requested, so four blocks
  // give four transactions.
  EXPECT_EQ(after.tx_total, 4);
  // A block applied again at the same height replaces its slot instead of counting twice.
  chain->update_rolling_after_canonical_apply(3, blocks[3]);
  EXPECT_EQ(chain->rolling_snapshot(), after);
}

TEST_F(ChainTest, GenesisOnlyChainHasTipHeightZero) {
  testing::store_canonical_chain(db_, factory_.chain(1));
  EXPECT_EQ(*ChainReader(db_).tip_height(), 0);
  EXPECT_TRUE(*ChainReader(db_).tip());
}

TEST_F(ChainTest, RawBlocksInBothLayoutsAndPruned) {
  const auto blocks = factory_.chain(2);
  testing::store_canonical_chain(db_, {blocks[0]});
  const ChainReader reader(db_);

  // Stored only under the earlier layout, without an index record.
  const Hash old_hash = blocks[1].header.hash_le();
  // The block gets no index record, so the reader has to find it by hash alone.
  ASSERT_TRUE(db_.put(dbkeys::legacy_block(old_hash), blocks[1].serialize()));
  EXPECT_EQ(*reader.raw_block_bytes(old_hash), blocks[1].serialize());
  EXPECT_EQ(*reader.load_block(old_hash), blocks[1]);

  // Pruned: the index record stays, the raw block is gone.
  const Hash genesis = blocks[0].header.hash_le();
  ASSERT_TRUE(db_.del(dbkeys::raw_block(0, genesis)));
  // For raw bytes absence is an ordinary empty result, while header_bytes and load_block turn it
  // into an error.
  EXPECT_EQ(*reader.raw_block_bytes(genesis), std::nullopt);
  EXPECT_EQ(error_of(reader.header_bytes(genesis)).message(), "missing block raw");
  EXPECT_EQ(error_of(reader.load_block(genesis)).message(), "missing block raw");

  // A raw block that is present but too short is reported differently by the two calls:
  // header_bytes treats it as missing, load_block names the length.
  ASSERT_TRUE(db_.put(dbkeys::raw_block(0, genesis), Bytes(79)));
  EXPECT_EQ(error_of(reader.header_bytes(genesis)).message(), "missing block raw");
  EXPECT_EQ(error_of(reader.load_block(genesis)).message(), "short block");
}

TEST_F(ChainTest, StartUpResetsAHeadWithoutIndexRecord) {
  const auto blocks = factory_.chain(2);
  testing::store_canonical_chain(db_, {blocks[0]});
  put(dbkeys::kHeadKey, blocks[1].header.hash_le());
  open_chain();
  // The head is overwritten with 32 zero bytes rather than deleted, and reads back as the empty
  // hash.
  EXPECT_EQ(*db_.get(common::as_bytes(dbkeys::kHeadKey)), Bytes(32, 0));
}

TEST_F(ChainTest, StartUpPointsTheHeadsCanonicalEntryAtTheHead) {
  const auto blocks = factory_.chain(2);
  testing::store_canonical_chain(db_, blocks);
  // Height 1 now names the genesis block while the head still names blocks[1]; the head wins.
  ASSERT_TRUE(db_.put(dbkeys::canon(1), blocks[0].header.hash_le()));
  open_chain();
  EXPECT_EQ(*ChainReader(db_).canon_hash(1), blocks[1].header.hash_le());

  // The same repair must also cover an absent entry, here by calling repair_meta without opening a
  // Chain.
  ASSERT_TRUE(db_.del(dbkeys::canon(1)));
  ASSERT_TRUE(repair_meta(db_));
  EXPECT_EQ(*ChainReader(db_).canon_hash(1), blocks[1].header.hash_le());
}

// Read-only tools open the chain too: the start-up writes fail quietly and the reads work.
TEST_F(ChainTest, OpensOverAReadOnlyStore) {
  const auto blocks = factory_.chain(2);
  testing::store_canonical_chain(db_, blocks);
  // Leaves start-up something to repair, so the checks below can show that the repair did not
  // reach the store.
  ASSERT_TRUE(db_.del(dbkeys::canon(1)));
  ASSERT_TRUE(db_.close());
  auto read_only = store::open_read_only_with_backend(dir_.path(), "filekv", 0);
  ASSERT_TRUE(read_only) << read_only.error().message();
  auto chain = Chain::open(*read_only, factory_.params());
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(*(*chain)->read()->tip_height(), 1);
  EXPECT_EQ((*chain)->rolling_snapshot().blocks_counted, 1);  // height 1 has no canonical entry
  EXPECT_EQ(*read_only->get(common::as_bytes(dbkeys::kDbVersionKey)), std::nullopt);
  EXPECT_EQ(*(*chain)->read()->canon_hash(1), std::nullopt);
}

TEST_F(ChainTest, LayoutVersionIsWrittenOnce) {
  // Differs from the value start-up writes in both content and length, so an overwrite would show.
  put(dbkeys::kDbVersionKey, Bytes{0x07});
  ASSERT_TRUE(ensure_meta(db_));
  EXPECT_EQ(*db_.get(common::as_bytes(dbkeys::kDbVersionKey)), Bytes{0x07});
}

TEST_F(ChainTest, RefusesAGenesisConfigurationThatDoesNotHashToItself) {
  params::ChainParams params = factory_.params();
  // The nonce is part of the header, so the block no longer hashes to the configured genesis hash.
  params.genesis_nonce += 1;
  auto chain = Chain::open(db_, params);
  ASSERT_FALSE(chain);
  EXPECT_TRUE(chain.error().message().starts_with("[CRITICAL CONSENSUS ERROR] Genesis Hash mismatch\n"));
  // The genesis check comes before the first write, so a refused open leaves the store untouched.
  EXPECT_TRUE(image().empty());
}

TEST_F(ChainTest, RollingWindowCoversTheLongestDeploymentPeriod) {
  params::ChainParams params = factory_.params();
  params.softfork_deployments = {{.name = "a", .period = 100}, {.name = "b", .period = 5000}};
  auto chain = Chain::open(db_, params);
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->rolling_snapshot().window_size, 5000);
  // The same store opened with the factory's own parameters gives 2016, so the size follows the
  // parameters and is not kept in the store.
  EXPECT_EQ(open_chain()->rolling_snapshot().window_size, 2016);
}

// Two chains over two stores in one process: each has its own lock and state.
TEST_F(ChainTest, ChainsAreIndependent) {
  common::testing::TempDir other_dir;
  auto other_db = store::testing::open_test_store(other_dir.path());
  testing::store_canonical_chain(db_, factory_.chain(4));
  auto mine = open_chain();
  auto other = Chain::open(other_db, factory_.params());
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(*mine->read()->tip_height(), 3);
  // The second chain still has no tip although the first, open at the same time, has four blocks.
  EXPECT_EQ(*(*other)->read()->tip(), std::nullopt);
}

}  // namespace
}  // namespace tarvel::chain
