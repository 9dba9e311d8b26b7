/*
 * Runs blocks through ChainState against a single-file store in a temporary directory. The fixture
 * seeds outputs straight into the store, and small blocks are put together from a coinbase and
 * spends of those outputs. A test then either builds the batch and looks at the error text, or
 * also writes the batch and looks at the resulting set. A block that is built but not written
 * leaves the store untouched, so several expectations in a row can spend the same seeded output.
 * The disconnect tests compare whole store images, so a leftover undo record fails them just as a
 * wrong output does.
 */
#include "tarvel/state/utxo/chain_state.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/protocol/wire/witness_test_util.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/script/witness_test_support.h"
#include "tarvel/state/store/test_store.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::utxo {
namespace {

using common::Bytes;
using wire::OutPoint;
using wire::TxV1;

// The tests spend outputs with this script without any signature or witness, so checks other than
// the script's decide the result.
const Bytes kAnyone = {0x51};

// A coinbase paying `values`; `tag` makes its txid unique.
TxV1 coinbase(std::vector<std::int64_t> values, std::uint32_t tag) {
  // Two coinbases paying the same values would otherwise be identical and share a txid; the tag
  // goes into the input script, where it changes the hash but no amount.
  TxV1 tx;
  tx.version = 1;
  wire::TxIn in;
  in.previous_out_point.index = 0xFFFFFFFF;
  common::ByteWriter script;
  script.u32le(tag);
  in.script_sig = script.take();
  tx.tx_in.push_back(in);
  for (std::int64_t v : values) tx.tx_out.push_back({v, kAnyone});
  return tx;
}

// The inputs carry no script or witness. That is enough for kAnyone outputs; a test that spends a
// key's output signs the input afterwards or expects the refusal.
TxV1 spend(const std::vector<OutPoint>& inputs, const std::vector<std::int64_t>& values) {
  TxV1 tx;
  tx.version = 2;
  for (const OutPoint& point : inputs) {
    wire::TxIn in;
    in.previous_out_point = point;
    tx.tx_in.push_back(in);
  }
  for (std::int64_t v : values) tx.tx_out.push_back({v, kAnyone});
  return tx;
}

// Repeats one byte over the whole hash. It names the undo record of a block, and also serves as a
// txid that no seeded output uses.
hash::Hash block_hash(std::uint8_t n) {
  hash::Hash h;
  h.fill(n);
  return h;
}

// Each test gets its own fixture, and so its own directory, store and parameters. Tests change
// params_ freely, and the next state() call sees the change.
class ChainStateTest : public ::testing::Test {
 protected:
  ChainStateTest() : params_(script::testing::mainnet()) {
    auto opened = store::open_with_backend(dir_.path(), "filekv", 0, "");
    EXPECT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  // The ChainState refers to the fixture's store and parameters and keeps no copy of either, so a
  // fresh one per call sees whatever was written last.
  ChainState state() const { return ChainState(db_, params_); }

  // Stores an output directly, as if an earlier block had made it.
  OutPoint seed_output(std::uint8_t id, std::int64_t value, Bytes script = kAnyone, std::int64_t height = 1,
                       bool is_coinbase = false) {
    OutPoint point;
    point.hash.fill(id);
    // Spends must name index 1, so tests use the returned outpoint rather than assume output 0.
    point.index = 1;
    EXPECT_TRUE(db_.put(dbkeys::utxo(point.hash, point.index), encode_entry({{value, std::move(script)}, height, is_coinbase})));
    return point;
  }

  // Writes nothing, so the outputs a block spends are still there for the next call.
  common::Result<ConnectBatch> build(std::int64_t height, const std::vector<TxV1>& txs, std::uint8_t block = 1) {
    return state().build_connect_batch(height, txs, block_hash(block));
  }

  // Builds and writes the block; returns its fees.
  std::int64_t connect(std::int64_t height, const std::vector<TxV1>& txs, std::uint8_t block = 1) {
    auto built = build(height, txs, block);
    EXPECT_TRUE(built) << built.error().message();
    // Fees are never negative in a block that was built, so -1 cannot pass for a fee total.
    if (!built) return -1;
    EXPECT_TRUE(db_.write_batch(built->batch));
    return built->fees;
  }

  // Success becomes the word "accepted", so one string comparison covers both outcomes and a
  // mismatch prints the actual error.
  std::string connect_error(std::int64_t height, const std::vector<TxV1>& txs) {
    auto built = build(height, txs);
    return built ? "accepted" : built.error().message();
  }

  // Takes in every "b2:" key, undo records included, not just the outputs.
  store::testing::StoreImage image() const { return store::testing::store_image(db_); }

  std::int64_t subsidy(std::int64_t height) const { return block_subsidy(params_, height); }

  // The directory is declared before the store because members are destroyed in reverse: the store
  // goes first, and its files are removed after that.
  params::ChainParams params_;
  common::testing::TempDir dir_;
  store::DB db_;
};

TEST_F(ChainStateTest, ConnectSpendsCreatesAndRecordsUndo) {
  const OutPoint a = seed_output(0xA1, 1'000);
  const OutPoint b = seed_output(0xB2, 500);
  // The inputs hold 1,000 + 500 and the outputs take 700 + 500, which leaves a fee of 300 for the
  // coinbase to claim in full.
  const TxV1 cb = coinbase({subsidy(7) + 300}, 7);
  const TxV1 pay = spend({a, b}, {700, 500});
  const std::int64_t fees = connect(7, {cb, pay});
  EXPECT_EQ(fees, 300);

  const ChainState s = state();
  // The star unwraps the Result, so the expectation tests the optional inside: empty means the
  // output is spent.
  EXPECT_FALSE(*s.get(a.hash, a.index));
  EXPECT_FALSE(*s.get(b.hash, b.index));
  EXPECT_EQ(*s.get(cb.txid(), 0), (Entry{{subsidy(7) + 300, kAnyone}, 7, true}));
  EXPECT_EQ(*s.get(pay.txid(), 1), (Entry{{500, kAnyone}, 7, false}));
  auto undo = db_.get(dbkeys::undo(7, block_hash(1)));
  ASSERT_TRUE(undo && *undo);
  // The undo items follow the order of the inputs and keep each output's own height, 1, not the
  // height of the block that spent it.
  const std::vector<UndoItem> expected = {{a.hash, a.index, {{1'000, kAnyone}, 1, false}},
                                          {b.hash, b.index, {{500, kAnyone}, 1, false}}};
  EXPECT_EQ(*decode_undo(**undo), expected);
}

TEST_F(ChainStateTest, CoinbaseMaturesAfterMaturityBlocks) {
  const TxV1 cb = coinbase({subsidy(1)}, 1);
  connect(1, {cb});
  // The coinbase was made at height 1. At height 100 it is 99 blocks deep, one short of the
  // maturity of 100; at 101 it is exactly 100 deep and may be spent.
  const TxV1 pay = spend({{cb.txid(), 0}}, {subsidy(1)});
  EXPECT_EQ(connect_error(100, {coinbase({0}, 100), pay}), "coinbase not matured");
  EXPECT_EQ(connect_error(101, {coinbase({0}, 101), pay}), "accepted");
}

TEST_F(ChainStateTest, CoinbaseMayClaimSubsidyPlusFeesAndNotOneUnitMore) {
  const OutPoint a = seed_output(0xA1, 10'000);
  // Leaves a fee of 1,000. The coinbase splits its claim over two outputs, so the limit has to
  // hold for their sum; the last case has no fee to claim and exceeds the bare subsidy by one.
  const TxV1 pay = spend({a}, {9'000});
  EXPECT_EQ(connect_error(5, {coinbase({subsidy(5), 1'000}, 5), pay}), "accepted");
  EXPECT_EQ(connect_error(5, {coinbase({subsidy(5), 1'001}, 5), pay}), "coinbase pays too much");
  EXPECT_EQ(connect_error(5, {coinbase({subsidy(5) + 1}, 5)}), "coinbase pays too much");
}

TEST_F(ChainStateTest, RefusesBadBlocks) {
  const OutPoint a = seed_output(0xA1, 1'000);
  const OutPoint b = seed_output(0xB2, 1'000);
  const std::int64_t ceiling = value_ceiling(params_);
  TxV1 two_input_coinbase = coinbase({0}, 1);
  two_input_coinbase.tx_in.push_back(two_input_coinbase.tx_in[0]);
  const TxV1 first_pay = spend({a}, {900});
  struct Case { std::string name; std::vector<TxV1> txs; std::string error; };
  // Each block breaks one rule while passing those checked before it. The outputs -1 and 2 add up
  // to a harmless 1, so the sign must be checked per output. An output exactly at the ceiling is a
  // legal value and fails later, on the fee. Inputs are looked up in the stored set, not in the
  // batch being built, so an output of the same block counts as missing. The last case spends
  // 2,000 to pay 2,001.
  const Case cases[] = {
      {"empty_block", {}, "empty block"},
      {"first_not_coinbase", {spend({a}, {1})}, "first tx must be coinbase"},
      {"coinbase_with_two_inputs", {two_input_coinbase}, "first tx must be coinbase"},
      {"negative_output", {coinbase({0}, 1), spend({a}, {-1, 2})}, "bad output value"},
      {"coinbase_above_ceiling", {coinbase({ceiling + 1}, 1)}, "bad output value"},
      {"output_at_ceiling_is_a_value", {coinbase({0}, 1), spend({a}, {ceiling})}, "negative fee"},
      {"two_txs_one_outpoint", {coinbase({0}, 1), spend({a}, {1}), spend({a}, {1})}, "double spend in block"},
      {"one_tx_same_outpoint_twice", {coinbase({0}, 1), spend({a, a}, {1})}, "double spend in block"},
      {"missing_output", {coinbase({0}, 1), spend({{block_hash(9), 0}}, {1})}, "missing utxo"},
      {"output_of_same_block", {coinbase({0}, 1), first_pay, spend({{first_pay.txid(), 0}}, {1})}, "missing utxo"},
      {"negative_fee", {coinbase({0}, 1), spend({a, b}, {1'500, 501})}, "negative fee"},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_error(10, c.txs), c.error) << c.name;
}

// Totals are exact: outputs adding up to 2^64 would wrap to a zero coinbase total or a zero output
// total (a fee out of nothing) in 64-bit arithmetic.
TEST_F(ChainStateTest, ValueSumsNeverWrap) {
  // These parameters raise the ceiling to 2^62, so that very few outputs reach the 64-bit limits.
  params_.initial_subsidy = std::int64_t(1) << 61;
  params_.halving_interval = 1;
  const std::int64_t big = std::int64_t(1) << 62;
  ASSERT_EQ(value_ceiling(params_), big);  // each output passes the ceiling on its own
  EXPECT_EQ(connect_error(1, {coinbase({big, big, big, big}, 1)}), "coinbase pays too much");
  const OutPoint a = seed_output(0xA1, big);
  // Two outputs make 2^63, one more than a signed 64-bit total can hold; the four in the next case
  // make 2^64. Both must count as more than the 2^62 spent.
  EXPECT_EQ(connect_error(1, {coinbase({0}, 1), spend({a}, {big, big})}), "negative fee");
  EXPECT_EQ(connect_error(1, {coinbase({0}, 1), spend({a}, {big, big, big, big})}), "negative fee");
}

TEST_F(ChainStateTest, ScriptChecksRunAfterEveryCheapCheck) {
  const script::testing::WitnessKey key = script::testing::witness_key(3);
  const OutPoint locked = seed_output(0xC3, 2'000, key.script);
  const OutPoint open = seed_output(0xD4, 1'000);
  TxV1 signed_pay = spend({locked}, {2'000});
  // The amount passed for signing equals the value of the seeded output.
  script::testing::sign_input(signed_pay, 0, key, 2'000);
  TxV1 unsigned_pay = spend({locked}, {2'000});

  EXPECT_EQ(connect_error(10, {coinbase({subsidy(10)}, 1), signed_pay}), "accepted");
  EXPECT_EQ(connect_error(10, {coinbase({subsidy(10)}, 1), unsigned_pay}),
            "transparent witness spend disabled; use Murok-v3 native transaction path");
  // The failing script comes first, but the later missing output is what refuses the block.
  EXPECT_EQ(connect_error(10, {coinbase({0}, 1), unsigned_pay, spend({open, {block_hash(9), 0}}, {1})}),
            "missing utxo");
  // Checked in queue order: the first failing input's error is returned.
  TxV1 bad_then_worse = spend({locked, open}, {1});
  // A single byte is too short to hold a TLV type. The parser's own text is expected back, since
  // script errors are passed on unchanged.
  bad_then_worse.tx_in[0].witness_ext = {0x02};
  EXPECT_EQ(connect_error(10, {coinbase({0}, 1), bad_then_worse}), "short tlv type");
}

TEST_F(ChainStateTest, AssumeValidSkipsScriptChecksUpToItsHeight) {
  const script::testing::WitnessKey key = script::testing::witness_key(3);
  const OutPoint locked = seed_output(0xC3, 2'000, key.script);
  // The spend is unsigned, so the block is accepted only where script checks are skipped. Height
  // 10 is still covered and 11 is not; a height of 0 or a cleared flag turns the skipping off
  // altogether.
  const std::vector<TxV1> block = {coinbase({0}, 1), spend({locked}, {2'000})};
  const std::string refused = "transparent witness spend disabled; use Murok-v3 native transaction path";
  params_.assume_valid = true;
  params_.assume_valid_height = 10;
  EXPECT_EQ(connect_error(10, block), "accepted");
  EXPECT_EQ(connect_error(11, block), refused);
  params_.assume_valid_height = 0;
  EXPECT_EQ(connect_error(10, block), refused);
  params_.assume_valid = false;
  params_.assume_valid_height = 10;
  EXPECT_EQ(connect_error(10, block), refused);
}

TEST_F(ChainStateTest, DisconnectRestoresTheSetAsItWas) {
  // Seeded as a coinbase of height 1, so the restored entry must bring back its flag and height
  // too. At height 201 it is long mature.
  const OutPoint a = seed_output(0xA1, 1'000, kAnyone, 1, true);
  const TxV1 first_cb = coinbase({subsidy(200)}, 200);
  connect(200, {first_cb}, 1);
  // Already holds block 200 and its undo record, which taking back block 201 must leave alone.
  const store::testing::StoreImage before = image();
  const std::vector<TxV1> block = {coinbase({subsidy(201) + 100}, 201), spend({a}, {600, 300})};
  connect(201, block, 2);
  // Without a visible change here, the final comparison would also pass for a disconnect that did
  // nothing.
  ASSERT_NE(image(), before);

  auto undo = state().build_disconnect_batch(201, block, block_hash(2));
  ASSERT_TRUE(undo) << undo.error().message();
  ASSERT_TRUE(db_.write_batch(*undo));
  EXPECT_EQ(image(), before);
}

// Stores written before the current undo key keep their records under "b2:undo:".
TEST_F(ChainStateTest, DisconnectReadsTheLegacyUndoKeyAndRemovesIt) {
  const OutPoint a = seed_output(0xA1, 1'000);
  const store::testing::StoreImage before = image();
  const std::vector<TxV1> block = {coinbase({subsidy(9)}, 9), spend({a}, {1'000})};
  connect(9, block, 3);
  auto undo = db_.get(dbkeys::undo(9, block_hash(3)));
  ASSERT_TRUE(undo && *undo);
  // Moves the record from the current key to the legacy one in one batch, so the disconnect has to
  // fall back to the legacy key.
  store::Batch move;
  move.del(dbkeys::undo(9, block_hash(3)));
  move.put(dbkeys::legacy_undo(block_hash(3)), **undo);
  ASSERT_TRUE(db_.write_batch(move));

  auto restore = state().build_disconnect_batch(9, block, block_hash(3));
  ASSERT_TRUE(restore) << restore.error().message();
  ASSERT_TRUE(db_.write_batch(*restore));
  EXPECT_EQ(image(), before);
  EXPECT_FALSE(*db_.get(dbkeys::legacy_undo(block_hash(3))));

  // The first disconnect deleted both undo keys, so a second one is refused instead of restoring
  // the outputs again.
  auto missing = state().build_disconnect_batch(9, block, block_hash(3));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing undo");
}

TEST_F(ChainStateTest, GetReportsUndecodableEntries) {
  hash::Hash txid = block_hash(0xEE);
  // Sixteen zero bytes are fewer than an entry needs. A damaged entry is reported as an error,
  // while the absent output 1 of the same txid is just empty.
  ASSERT_TRUE(db_.put(dbkeys::utxo(txid, 0), Bytes(16, 0)));
  auto entry = state().get(txid, 0);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "short utxo entry");
  EXPECT_FALSE(*state().get(txid, 1));
  // A spend of it is refused with the same error.
  EXPECT_EQ(connect_error(3, {coinbase({0}, 1), spend({{txid, 0}}, {1})}), "short utxo entry");
}

// Ring verification is off, so the shadow check never has a ring size to report.
TEST_F(ChainStateTest, ShadowRecorderHearsNothing) {
  // Counts calls and ignores their arguments, since a single call already fails the test.
  struct CountingRecorder : ShadowRingRecorder {
    void record_ring_verify(std::uint32_t, std::uint64_t, bool) override { ++calls; }
    int calls = 0;
  } recorder;
  const OutPoint a = seed_output(0xA1, 1'000);
  TxV1 pay = spend({a}, {1'000});
  common::ByteWriter ext;
  // The input carries a well-formed ring, so the silence does not come from a lack of ring data.
  // The block must still build.
  wire::write_tlv(ext, wire::kTlvHybridRing, wire::testing::valid_ring());
  pay.tx_in[0].witness_ext = ext.take();
  const std::vector<TxV1> block = {coinbase({0}, 4), pay};
  auto built = ChainState(db_, params_, &recorder).build_connect_batch(4, block, block_hash(1));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(recorder.calls, 0);
}

}  // namespace
}  // namespace tarvel::utxo
