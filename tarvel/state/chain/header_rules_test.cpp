/*
 * Checks the header rules against hand-worked numbers: the bits a header must carry, the median of
 * past times and the checkpoint match. Every test gets a fresh fixture with its own parameters and
 * temporary store. The tests that walk the chain first write linked index records through the
 * fixture, then read them back through a ChainReader on the same store. No blocks are stored: an
 * index record, and for the next-bits test a head key, is all the rules are given.
 */
#include "tarvel/state/chain/header_rules.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using common::testing::error_of;

class HeaderRulesTest : public ::testing::Test {
 protected:
  HeaderRulesTest() : params_(testing::easy_params()) {}

  // Index records of a chain with these times (heights 0, 1, …), linked by made-up hashes.
  std::vector<BlockIndex> put_records(const std::vector<std::uint32_t>& times) {
    std::vector<BlockIndex> records;
    for (std::size_t i = 0; i < times.size(); ++i) {
      BlockIndex r;
      // The fill byte is the height plus one, so hashes are distinct for chains shorter than 256
      // records and none of those equals a default hash of zeros.
      r.hash.fill(std::uint8_t(i + 1));
      if (i > 0) r.prev = records.back().hash;
      r.height = std::int64_t(i);
      r.bits = 0x1D00FFFF;
      r.time = times[i];
      EXPECT_TRUE(db_.put(dbkeys::block_index(r.hash), encode_bi(r)));
      records.push_back(r);
    }
    return records;
  }

  params::ChainParams params_;
  // Declared before db_ because members are built in this order and destroyed in reverse: the
  // store opens inside the directory and closes before it goes.
  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path());
};

TEST_F(HeaderRulesTest, ExpectedBits) {
  BlockIndex parent{.height = 41, .bits = 0x1D00FFFF, .time = 1'000'000};
  // Height 0 has the genesis bits whatever the parent.
  EXPECT_EQ(*expected_bits_asert(params_, 0, 123, parent), params_.genesis_bits);
  // On schedule the target stays; one half-life late it doubles; one early it halves.
  EXPECT_EQ(*expected_bits_asert(params_, 42, 1'000'480, parent), 0x1D00FFFFu);
  // 1,000,480 is the parent's time plus one 480-second spacing, and 2880 seconds is one half-life.
  // Doubling the mantissa 0x00FFFF gives 0x01FFFE with the exponent byte unchanged.
  EXPECT_EQ(*expected_bits_asert(params_, 42, 1'000'480 + 2880, parent), 0x1D01FFFEu);
  // Half of 0x00FFFF is not whole, so the exponent byte drops from 0x1D to 0x1C and the mantissa
  // becomes 0xFFFF00 / 2 = 0x7FFF80.
  EXPECT_EQ(*expected_bits_asert(params_, 42, 1'000'480 - 2880, parent), 0x1C7FFF80u);
  // The easy limit caps the target.
  parent.bits = testing::kEasyBits;
  EXPECT_EQ(*expected_bits_asert(params_, 42, 1'000'480 + 2880, parent), testing::kEasyBits);
}

TEST_F(HeaderRulesTest, ExpectedNextBits) {
  const ChainReader reader(db_);
  // With no head stored, the next block is height 0, so the time argument 5 plays no part.
  EXPECT_EQ(*expected_next_bits(reader, params_, 5), params_.genesis_bits);

  const auto records = put_records({1'000'000, 1'000'480});
  // The parent is now the head at 1,000,480. A child on schedule would come at 1,000,960, so the
  // time below is one half-life late.
  ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kHeadKey), records[1].hash));
  EXPECT_EQ(*expected_next_bits(reader, params_, 1'000'960 + 2880), 0x1D01FFFEu);
  params::ChainParams fixed = params_;
  // A half-life of zero switches the adjustment off: the same late time now returns the head's own
  // bits.
  fixed.asert_half_life = 0;
  EXPECT_EQ(*expected_next_bits(reader, fixed, 1'000'960 + 2880), 0x1D00FFFFu);

  hash::Hash unknown;
  unknown.fill(0x99);
  ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kHeadKey), unknown));
  EXPECT_EQ(error_of(expected_next_bits(reader, params_, 5)).message(), "missing head block index");
}

TEST_F(HeaderRulesTest, MedianTimePast) {
  const ChainReader reader(db_);
  // The middle of all thirteen times would be 600, so the 700 expected for height 12 also proves
  // that heights 0 and 1 are left out.
  const auto records = put_records({500, 100, 400, 300, 900, 800, 700, 600, 200, 1000, 1100, 50, 1200});
  EXPECT_EQ(*median_time_past(reader, records[0]), 500u);  // the genesis record alone
  // Heights 0..3: times 500, 100, 400, 300; position 2 of the sorted four.
  EXPECT_EQ(*median_time_past(reader, records[3]), 400u);
  // Height 12 sees heights 2..12 only (11 values): 400 300 900 800 700 600 200 1000 1100 50 1200.
  EXPECT_EQ(*median_time_past(reader, records[12]), 700u);

  // A missing ancestor must be an error, not a median over the fewer times that could be read.
  BlockIndex orphan = records[3];
  orphan.prev.fill(0x77);
  EXPECT_EQ(error_of(median_time_past(reader, orphan)).message(), "broken prev while computing mtp");
}

TEST_F(HeaderRulesTest, Checkpoints) {
  hash::Hash good, other;
  good.fill(1);
  other.fill(2);
  params_.checkpoints = params::CheckpointMap{{0, good}, {5, good}};
  EXPECT_TRUE(verify_checkpoint(params_, 5, good));
  EXPECT_EQ(error_of(verify_checkpoint(params_, 5, other)).message(), "checkpoint mismatch at height 5");
  // Height 6 has no checkpoint, so a hash that fails at height 5 passes here; with the whole map
  // reset it passes at height 5 too.
  EXPECT_TRUE(verify_checkpoint(params_, 6, other));
  params_.checkpoints.reset();
  EXPECT_TRUE(verify_checkpoint(params_, 5, other));
}

}  // namespace
}  // namespace tarvel::chain
