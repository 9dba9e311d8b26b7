/*
 * Exercises the rolling window and the cost estimate behind it. The window tests feed hand-made
 * items to add_item and check slot reuse, height bounds, rates and JSON. The estimate and block
 * tests build transactions from encoded witness records, so they also run the real record scan.
 * Expected costs rest on the parameters from easy_params, which the tests share.
 */
#include "tarvel/state/chain/rolling_stats.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"
#include "tarvel/state/chain/chain_test_support.h"

namespace tarvel::chain {
namespace {

using common::Bytes;

// Sets inputs_total to the ring input count as well, and leaves the remaining counters at 0.
RollingStatsItem item(std::int64_t height, std::int64_t tx_total, std::int64_t ring_inputs = 0) {
  RollingStatsItem it;
  it.height = height;
  it.counters.tx_total = tx_total;
  it.counters.ring_inputs = ring_inputs;
  it.counters.inputs_total = ring_inputs;
  return it;
}

// A ring witness of `members` members, each one byte long and ascending.
Bytes ring_of(std::uint64_t members) {
  std::vector<Bytes> list;
  // The byte cast keeps members distinct and ascending up to 255; the tests use 10 and 32.
  for (std::uint64_t i = 0; i < members; ++i) list.push_back({std::uint8_t(i + 1)});
  return wire::testing::ring_witness(members, 0x07, list, {0xEE});
}

// A spend with one input per extension given.
wire::TxV1 spend(const std::vector<Bytes>& extensions) {
  wire::TxV1 tx;
  tx.version = 2;
  for (const Bytes& ext : extensions) {
    wire::TxIn in;
    in.previous_out_point.hash.fill(1);
    in.witness_ext = ext;
    tx.tx_in.push_back(in);
  }
  tx.tx_out.push_back({1, {0x51}});
  return tx;
}

// Encodes the records back to back in the order given, which matters because the estimate handles
// types in sequence.
Bytes records(std::initializer_list<std::pair<std::uint16_t, Bytes>> list) {
  common::ByteWriter w;
  for (const auto& [type, value] : list) wire::write_tlv(w, type, value);
  return w.take();
}

TEST(RollingStats, SlotsWrapAndTotalsFollow) {
  RollingStats stats(2016);
  // Height 0 alone carries ring inputs, so their total shows whether its item was subtracted on
  // eviction.
  for (std::int64_t h = 0; h < 2016; ++h) stats.add_item(item(h, 1, h == 0 ? 5 : 0));
  const params::ChainParams p = testing::easy_params();
  auto full = stats.snapshot(p);
  EXPECT_EQ(full.blocks_counted, 2016);
  EXPECT_EQ(full.ring_inputs_total, 5);

  stats.add_item(item(2016, 2));  // replaces the item of height 0
  auto wrapped = stats.snapshot(p);
  EXPECT_EQ(wrapped.blocks_counted, 2016);
  // 2016 blocks of one transaction, less the evicted one, plus the new item's 2.
  EXPECT_EQ(wrapped.tx_total, 2015 + 2);
  EXPECT_EQ(wrapped.ring_inputs_total, 0);
  // 2016 - 2016 + 1 = 1.
  EXPECT_EQ(wrapped.start_height, 1);
  EXPECT_EQ(wrapped.end_height, 2016);
}

TEST(RollingStats, Bounds) {
  RollingStats stats(2016);
  for (std::int64_t h = 0; h < 10; ++h) stats.add_item(item(h, 1));
  const params::ChainParams p = testing::easy_params();
  // 9 - 2016 + 1 is negative, so the start is floored at 0.
  EXPECT_EQ(stats.snapshot(p).start_height, 0);
  EXPECT_EQ(stats.snapshot(p).end_height, 9);
  // A jump in height is accepted: 3000 mod 2016 is slot 984, still empty here, and the start
  // becomes 3000 - 2016 + 1 = 985.
  stats.add_item(item(3000, 1));
  EXPECT_EQ(stats.snapshot(p).start_height, 985);
  EXPECT_EQ(stats.snapshot(p).end_height, 3000);
  stats.reset();
  // Window size and budget survive the reset, as they come from the slot count and the parameters
  // and not from the totals.
  EXPECT_EQ(stats.snapshot(p), (RollingStatsSnapshot{.window_size = 2016, .verify_budget_max = 1'000'000}));
}

TEST(RollingStats, SnapshotRatiosAndJson) {
  const params::ChainParams p = testing::easy_params();
  RollingStats empty(4);
  auto zero = empty.snapshot(p);
  EXPECT_EQ(zero.end_height, -1);
  EXPECT_EQ(zero.verify_budget_usage, 0);

  RollingStats stats(4);
  RollingStatsItem a;
  a.height = 0;
  a.counters = {.tx_total = 4, .tx_hybrid = 1, .inputs_total = 8, .inputs_hybrid = 2, .verify_cost = 1'000'000,
                .pqc_cost = 250'000, .ring_tx = 2, .ring_inputs = 4, .ring_cost = 500'000};
  stats.add_item(a);
  // Same counters at another height, so the item takes slot 1 instead of replacing the first. The
  // totals double while the rates stay as they are for one block.
  RollingStatsItem b = a;
  b.height = 1;
  stats.add_item(b);
  auto s = stats.snapshot(p);
  EXPECT_EQ(s.tx_hybrid_rate, 0.25);
  EXPECT_EQ(s.inputs_hybrid_rate, 0.25);
  EXPECT_EQ(s.ring_tx_rate, 0.5);
  EXPECT_EQ(s.ring_inputs_rate, 0.5);
  EXPECT_EQ(s.pqc_cost_share, 0.25);
  EXPECT_EQ(s.ring_cost_share, 0.5);
  EXPECT_EQ(s.verify_cost_per_block, 1'000'000);
  // 2,000,000 / (2 blocks × 1,000,000) = 1.
  EXPECT_EQ(s.verify_budget_usage, 1);
  // The literal fixes field order and number format; a double with a whole value prints without
  // decimals.
  EXPECT_EQ(*common::to_json(s),
            "{\"window_size\":4,\"blocks_counted\":2,\"start_height\":0,\"end_height\":1,\"tx_total\":8,"
            "\"tx_hybrid\":2,\"tx_hybrid_rate\":0.25,\"inputs_total\":16,\"inputs_hybrid\":4,"
            "\"inputs_hybrid_rate\":0.25,\"verify_cost_total\":2000000,\"pqc_cost_total\":500000,"
            "\"pqc_cost_share\":0.25,\"ring_tx_total\":4,\"ring_tx_rate\":0.5,\"ring_inputs_total\":8,"
            "\"ring_inputs_rate\":0.5,\"ring_cost_total\":1000000,\"ring_cost_share\":0.5,"
            "\"verify_cost_per_block\":1000000,\"verify_budget_max\":1000000,\"verify_budget_usage\":1}");
}

TEST(RollingStats, VerifyCostApprox) {
  const params::ChainParams p = testing::easy_params();
  const Bytes ring10 = ring_of(10);
  const struct {
    Bytes ext;
    VerifyCostApprox cost;
  } cases[] = {
      {{}, {200'000, 0, 0}},
      // 200,000 + 10 × 50,000; a later type-513 record clears the ring share only.
      {records({{wire::kTlvHybridRing, ring10}}), {700'000, 0, 700'000}},
      {records({{wire::kTlvHybridRing, ring10}, {wire::kTlvRefusedNativePath, {}}}), {700'000, 0, 0}},
      {records({{wire::kTlvHybridRing, ring_of(32)}}), {1'800'000, 0, 1'800'000}},
      // A post-quantum record never costs more than the base, so it adds no post-quantum cost.
      {records({{wire::kTlvPqcSignature, Bytes(8, 1)}}), {200'000, 0, 0}},
      // A scan failure leaves the base cost.
      {Bytes{0x40}, {200'000, 0, 0}},
  };
  // Each extension sits in a one-input transaction, so the sums equal that input's cost. The
  // 32-member ring gives 200,000 + 32 × 50,000 = 1,800,000.
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_verify_cost_approx(p, spend({c.ext}), 1), c.cost) << common::to_hex(c.ext);
  }
  // Before the ring rule is active the record costs nothing extra.
  params::ChainParams late = p;
  // Activation is set to 5 and the estimate taken at height 4, so the same ring record that cost
  // 700,000 above falls back to the base.
  late.deploy.ring = 5;
  EXPECT_EQ(estimate_verify_cost_approx(late, spend({records({{wire::kTlvHybridRing, ring10}})}), 4),
            (VerifyCostApprox{200'000, 0, 0}));
}

TEST(RollingStats, BlockItems) {
  const params::ChainParams p = testing::easy_params();
  testing::BlockFactory factory(p);
  const wire::BlockV1 genesis = factory.genesis();
  // The genesis block holds a single coinbase, which counts as a transaction but adds no inputs or
  // cost.
  EXPECT_EQ(build_rolling_item(p, 0, genesis), item(0, 1, 0));

  const Bytes hybrid = records({{wire::kTlvHybridP2PKH, Bytes{1}}});
  // Two records on one input: ring_inputs gets 2, while the second record clears the ring cost and
  // leaves the 700,000 in verify_cost.
  const Bytes ring = records({{wire::kTlvHybridRing, ring_of(10)}, {wire::kTlvRefusedNativePath, {}}});
  wire::BlockV1 block = genesis;
  // Costs 200,000 for the hybrid input, 200,000 for the empty one and 700,000 for the ring. The
  // hybrid record itself has no branch in the estimate, so it adds nothing to the base.
  block.txs.push_back(spend({hybrid, {}, ring}));
  block.txs.push_back(spend({{}}));
  block.txs.push_back(testing::coinbase_tx(5, 0, 0));  // coinbase shape: skipped wherever it sits
  const RollingStatsItem built = build_rolling_item(p, 7, block);
  // Four transactions are two spends and two coinbases; four inputs are 3 + 1 from the spends. The
  // three base costs come from the hybrid input, the empty one beside it and the second spend.
  RollingCounters expected{.tx_total = 4, .tx_hybrid = 1, .inputs_total = 4, .inputs_hybrid = 1,
                           .verify_cost = 200'000 * 3 + 700'000, .pqc_cost = 0, .ring_tx = 1, .ring_inputs = 2,
                           .ring_cost = 0};
  // The height is the argument 7, not something read from the block, which was copied from
  // genesis.
  EXPECT_EQ(built.height, 7);
  EXPECT_EQ(built.counters, expected);
}

}  // namespace
}  // namespace tarvel::chain
