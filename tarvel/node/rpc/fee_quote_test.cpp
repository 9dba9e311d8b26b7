/*
 * Checks the quote calculation with a table of inputs, the JSON text, and the choice of samples
 * from a real store in a temporary directory. The calculation is tested without any store, so each
 * row states all that its result depends on.
 */
#include "tarvel/node/rpc/fee_quote.h"

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::rpc {
namespace {

TEST(FeeQuote, MixedIntegerAndDoubleArithmetic) {
  std::vector<std::int64_t> one_to_twenty;
  // Filled from 20 down, so a calculation that forgot to sort would pick 6 at index 14 instead of
  // 15.
  for (std::int64_t v = 20; v >= 1; --v) one_to_twenty.push_back(v);  // any order
  struct Row {
    const char* name;
    FeeQuoteInputs inputs;
    FeeQuote quote;
  };
  // Fields not named keep their defaults. In the x1.5 row the pool is 13'107'200 bytes over the
  // floor, an eighth of the span, so the multiplier is 1 + 4 × 0.125 and 1000 becomes 1500. In the
  // wrapping row 0xFFFF'FFFE + 3 leaves 1, and 1 / 4 is 0 bytes.
  const Row rows[] = {
      {"nothing at all", {}, {0, 0, 0, 1, 0}},
      {"minimum only", {.min_relay_fee_rate = 100}, {409, 0, 0, 1, 409}},
      // The learned rate counts only while the pool holds more than the next block can take.
      {"one sample, pool fits a block", {.min_relay_fee_rate = 100, .samples = {700}}, {409, 700, 0, 1, 409}},
      {"one sample, pool beyond a block", {.min_relay_fee_rate = 100, .samples = {700}, .pool_beyond_next_block = true},
       {409, 700, 0, 1, 700}},
      {"samples 1..20: index 14", {.samples = one_to_twenty, .pool_beyond_next_block = true}, {0, 15, 0, 1, 15}},
      {"two samples: index 0", {.samples = {9, 3}, .pool_beyond_next_block = true}, {0, 3, 0, 1, 3}},
      {"100 MiB exactly", {.min_relay_fee_rate = 100, .native_pool_bytes = 104'857'600}, {409, 0, 104'857'600, 1, 409}},
      {"150 MiB", {.min_relay_fee_rate = 100, .native_pool_bytes = 157'286'400}, {409, 0, 157'286'400, 3, 1227}},
      {"200 MiB", {.min_relay_fee_rate = 100, .native_pool_bytes = 209'715'200}, {409, 0, 209'715'200, 5, 2045}},
      {"beyond 200 MiB", {.native_pool_bytes = 1ull << 40}, {0, 0, 1ll << 40, 5, 0}},
      {"x1.5 over the target",
       {.min_relay_fee_rate = 100, .samples = {1000}, .native_pool_bytes = 117'964'800, .pool_beyond_next_block = true},
       {409, 1000, 117'964'800, 1.5, 1500}},
      // Transparent weight counts a quarter, rounded up, in 32-bit arithmetic.
      {"transparent weight", {.transparent_pool_weight = 5, .native_pool_bytes = 10}, {0, 0, 12, 1, 0}},
      {"transparent weight wraps", {.transparent_pool_weight = 0xFFFF'FFFE}, {0, 0, 0, 1, 0}},
  };
  // Comparing the multipliers for equality works because 1, 1.5, 3 and 5 are exact in a double.
  for (const Row& row : rows) EXPECT_EQ(compute_fee_quote(row.inputs), row.quote) << row.name;
}

TEST(FeeQuote, JsonKeepsFieldOrder) {
  EXPECT_EQ(common::to_json(FeeQuote{409, 1000, 117'964'800, 1.5, 1500}).value(),
            R"({"min_relay_per_kb":409,"target_p75_per_kb":1000,"mempool_bytes":117964800,"congestion_mult":1.5,"final_per_kb":1500})");
}

TEST(FeeQuote, SamplesComeFromTheLastTenHeights) {
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path());
  // Builds values in the stored form, eight little-endian bytes; negative numbers keep their bit
  // pattern.
  const auto le64 = [](std::int64_t v) {
    common::Bytes b(8);
    common::store_le64(b.data(), std::uint64_t(v));
    return b;
  };
  // Each entry except those worth 5, 6 and 7 breaks one condition for a tip of 20, so a wrongly
  // kept sample can be told by its value.
  store::Batch batch;
  batch.put(dbkeys::fee_rate_height(20), le64(5));
  batch.put(dbkeys::ring_vweight_fee_rate_height(20), le64(6));
  batch.put(dbkeys::ring_fee_rate_height(20), le64(60));             // per byte, by an earlier version
  batch.put(dbkeys::fee_rate_height(19), le64(0));                    // not positive
  batch.put(dbkeys::ring_vweight_fee_rate_height(19), le64(-4));      // not positive
  batch.put(dbkeys::fee_rate_height(18), common::Bytes(7, 1));        // not 8 bytes
  batch.put(dbkeys::fee_rate_height(11), le64(7));                    // the tenth height
  batch.put(dbkeys::fee_rate_height(10), le64(8));                    // too old
  batch.put(dbkeys::fee_rate_height(21), le64(9));                    // above the tip
  ASSERT_TRUE(db.write_batch(batch));
  // Samples run from the tip downwards, and at one height the block's rate comes before the ring
  // rate.
  EXPECT_EQ(fee_rate_samples(db, 20), (std::vector<std::int64_t>{5, 6, 7}));
  // With the tip at 11 the window is 11 to 2, so the entry at height 10 now counts and those above
  // 11 do not.
  EXPECT_EQ(fee_rate_samples(db, 11), (std::vector<std::int64_t>{7, 8}));
  EXPECT_TRUE(fee_rate_samples(db, -1).empty());
}

}  // namespace
}  // namespace tarvel::rpc
