/*
 * Drives one native chain state over a temporary store and compares the outcome with exact
 * expected records. Tests change the store by connecting and disconnecting blocks, or write raw
 * records straight into it to reach conditions that a connect does not produce, such as an
 * unreadable output or a missing index. Outcomes are checked through the read methods and as
 * stored bytes, while images of the store taken before and after show that a refused or repeated
 * connect wrote nothing. Where several blocks are taken back, the newest goes first, because each
 * undo record restores the output count that its own block found. The connects here run the
 * key-image checks but no policy, ring or proof checks.
 */
#include "tarvel/state/chainstate/murok_native_chain_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/muroknative/artifact_messages.h"
#include "tarvel/protocol/muroknative/artifact_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chainstate {
namespace {

using common::Bytes;
using muroknative::MurokNativeTxV1;
using common::testing::error_of;

// Hashes made of one repeated byte are easy to tell apart, and filled(0) is the all-zero key image
// that a connect refuses.
Hash32 filled(std::uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

// An output whose note carries a raw commitment, so it is known under two hashes: its own
// commitment field and the digest of the raw commitment.
TxOutMurokNative native_output(std::uint32_t seed) {
  TxOutMurokNative out;
  out.one_time_pub = filled(std::uint8_t(seed));
  // Seeds 1 to 5 give commitments filled with 0x81 to 0x85, so a commitment cannot be confused
  // with a one-time key, which is filled with 0x01 to 0x05.
  out.commitment = filled(std::uint8_t(0x80 + seed));
  out.ecdh_info = muroknative::testing::output_note(seed);
  return out;
}

// A version-3 transaction; `tag` keeps its id apart from others with the same inputs and outputs.
MurokNativeTxV1 native_tx(std::vector<Hash32> key_images, std::vector<TxOutMurokNative> outs, std::uint8_t tag) {
  MurokNativeTxV1 tx;
  tx.version = 3;
  // The other input fields stay empty because connect_block checks no rings or proofs; of an
  // input, it records the key image.
  for (const Hash32& key_image : key_images) tx.vin.push_back({key_image, {}, {}});
  tx.vout = std::move(outs);
  tx.range_proof = {tag};
  return tx;
}

// Relies on the order of the returned hashes, in which the digest of the raw commitment comes
// last. The size check guards that: with a single hash, back() would be the commitment field
// itself and the index tests would check the same entry twice.
Hash32 raw_commitment_hash(const TxOutMurokNative& out) {
  const auto hashes = muroknative::murok_output_commitment_hashes(out);
  EXPECT_EQ(hashes.size(), 2u);
  return hashes.back();
}

using store::testing::StoreImage;

// Gives each test an empty store of its own with a state on top. Tests reach the store both
// through the state and directly, so a direct write is visible to the state's next read.
class NativeStateTest : public ::testing::Test {
 protected:
  StoreImage image() const { return store::testing::store_image(db_); }

  // Nullopt means that the key is absent; the read itself is expected to succeed.
  std::optional<Bytes> stored(const Bytes& key) const { return *db_.get(key); }

  // Returns void because gtest's ASSERT macros can only be used in functions that do.
  void set_out_count(std::uint64_t count) {
    ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kOutCountKey), encode_gidx(count)));
  }

  // Stores an output without index entries, as a store written before the index existed.
  void put_unindexed(std::uint64_t gidx, const TxOutMurokNative& out) {
    ASSERT_TRUE(db_.put(dbkeys::out(gidx), encode_native_output(out)));
    // The meta record has to accompany the output, since reading an output without one fails with
    // "missing outmeta". Its fields are height 1, a filler transaction id, output position 0 and
    // not spent.
    ASSERT_TRUE(db_.put(dbkeys::out_meta(gidx), encode_out_meta({1, filled(9), 0, false})));
  }

  // Folds success and failure into one string, so a single comparison covers both and a failed
  // expectation prints the actual error text.
  std::string connect_error(std::uint32_t height, const std::vector<MurokNativeTxV1>& txs, std::uint8_t block) {
    auto connected = state_.connect_block(height, txs, filled(block));
    return connected ? "connected" : connected.error().message();
  }

  // The order of these members matters: the state holds a reference to the store, and the store
  // lives in the directory. Members are destroyed in reverse, so the state goes first and the
  // directory last.
  common::testing::TempDir dir_;
  store::DB db_ = store::testing::open_test_store(dir_.path(), "filekv");
  MurokNativeChainState state_{db_};
};

TEST_F(NativeStateTest, ConnectNumbersOutputsAndDisconnectRestoresTheStore) {
  // Starting at 10 makes global indexes differ from positions in the block, and gives the undo
  // record a count other than zero to restore.
  set_out_count(10);
  const StoreImage before = image();
  const MurokNativeTxV1 a = native_tx({filled(0xA1)}, {native_output(1), native_output(2)}, 1);
  const MurokNativeTxV1 b = native_tx({filled(0xB1), filled(0xB2)}, {native_output(3), native_output(4), native_output(5)}, 2);
  ASSERT_EQ(connect_error(7, {a, b}, 0x42), "connected");

  EXPECT_EQ(*state_.outputs().out_count(), 15u);
  for (std::uint64_t gidx = 10; gidx < 15; ++gidx) {
    // Indexes run on across transactions: a's two outputs take 10 and 11, b's three take 12 to 14.
    // So gidx 13 is output 1 of b, by 13 - 12.
    const bool first_tx = gidx < 12;
    const MurokNativeTxV1& tx = first_tx ? a : b;
    const std::uint16_t vout = std::uint16_t(first_tx ? gidx - 10 : gidx - 12);
    auto got = state_.outputs().get_output(gidx);
    ASSERT_TRUE(got && *got) << gidx;
    EXPECT_EQ((*got)->out, tx.vout[vout]);
    EXPECT_EQ((*got)->meta, (OutMeta{7, muroknative::tx_id(tx), vout, false}));
    // Both hashes of the output name it in the index.
    EXPECT_EQ(stored(dbkeys::out_commitment(tx.vout[vout].commitment)), encode_gidx(gidx));
    EXPECT_EQ(stored(dbkeys::out_commitment(raw_commitment_hash(tx.vout[vout]))), encode_gidx(gidx));
  }
  // The spent key image's value: height 7 as u32 little-endian, then the spending transaction's id.
  EXPECT_EQ(common::to_hex(*stored(dbkeys::key_image(filled(0xB2)))),
            "07000000" + common::to_hex(muroknative::tx_id(b)));
  EXPECT_TRUE(*state_.key_images().has(filled(0xA1)));
  auto undo = stored(dbkeys::native_undo(filled(0x42)));
  ASSERT_TRUE(undo);
  // The record holds the count before the block, the indexes it appended, its key images in input
  // order and no changed spent flags.
  EXPECT_EQ(*decode_undo_v21(*undo),
            (NativeUndoRecord{10, {10, 11, 12, 13, 14}, {filled(0xA1), filled(0xB1), filled(0xB2)}, {}}));

  ASSERT_TRUE(state_.disconnect_block(filled(0x42)));
  // Equality of the whole image also covers the index entries, the key images and the undo record,
  // which must all be gone, and the count, which must be 10 again.
  EXPECT_EQ(image(), before);
}

// A key image's entry reads as the native spend a connect wrote, as presence alone under another
// family's value, or as absent.
TEST_F(NativeStateTest, KeyImageLookupReadsWhereANativeTransactionSpentIt) {
  const MurokNativeTxV1 tx = native_tx({filled(0xA1)}, {native_output(1)}, 1);
  // Four different bytes in the height make a mix-up of byte order visible when the lookup decodes
  // it.
  ASSERT_EQ(connect_error(0x01020304, {tx}, 0x42), "connected");
  // A transparent ring's entry: its height as a varint.
  ASSERT_TRUE(db_.put(dbkeys::key_image(filled(0xC1)), Bytes{0x05}));
  // A value one byte longer than a native spend's is not read as one.
  const Bytes long_value = *common::from_hex("04000000" + std::string(64, 'e') + "00");
  ASSERT_TRUE(db_.put(dbkeys::key_image(filled(0xC2)), long_value));
  const struct {
    Hash32 key_image;
    KeyImageEntry entry;
  } cases[] = {
      {filled(0xA1), {true, NativeSpend{0x01020304, muroknative::tx_id(tx)}}},
      {filled(0xC1), {true, std::nullopt}},
      {filled(0xC2), {true, std::nullopt}},
      {filled(0xD1), {false, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto entry = state_.key_images().lookup(c.key_image);
    ASSERT_TRUE(entry) << common::to_hex(c.key_image);
    EXPECT_EQ(*entry, c.entry) << common::to_hex(c.key_image);
  }
}

TEST_F(NativeStateTest, FirstOutputEverIsGidxZeroAndReconnectingDoesNothing) {
  const MurokNativeTxV1 tx = native_tx({filled(0xA1)}, {native_output(1)}, 1);
  ASSERT_EQ(connect_error(1, {tx}, 0x42), "connected");
  EXPECT_EQ((*state_.get_output_by_gidx(0))->commitment, tx.vout[0].commitment);
  const StoreImage once = image();
  // The undo record under hash 0x42 marks the block as connected, so the second call succeeds
  // before it reaches the key-image check, which would refuse 0xA1 as already spent.
  ASSERT_EQ(connect_error(1, {tx}, 0x42), "connected");
  EXPECT_EQ(image(), once);
}

TEST_F(NativeStateTest, EmptyBlockStillWritesItsUndoRecord) {
  ASSERT_EQ(connect_error(3, {}, 0x42), "connected");
  EXPECT_EQ(*state_.outputs().out_count(), 0u);
  // The undo record is what marks a block as connected, so even an empty block needs one; without
  // it the disconnect below would fail with "missing murok-native undo".
  EXPECT_EQ(*decode_undo_v21(*stored(dbkeys::native_undo(filled(0x42)))), NativeUndoRecord{});
  ASSERT_TRUE(state_.disconnect_block(filled(0x42)));
  EXPECT_EQ(stored(dbkeys::native_undo(filled(0x42))), std::nullopt);
}

TEST_F(NativeStateTest, KeyImageRefusalsWriteNothing) {
  ASSERT_EQ(connect_error(1, {native_tx({filled(0xA1)}, {native_output(1)}, 1)}, 0x41), "connected");
  const StoreImage before = image();
  // The cases cover a key image repeated across two transactions, repeated within one, already
  // spent by block 0x41, and all-zero. Positions in the message count from zero, so tx=1 input=1
  // is the second input of the second transaction.
  const struct {
    std::vector<MurokNativeTxV1> txs;
    std::string error;
  } cases[] = {
      {{native_tx({filled(0xC1)}, {native_output(2)}, 2), native_tx({filled(0xC2), filled(0xC1)}, {}, 3)},
       "duplicate murok nullifier/linking tag"},
      {{native_tx({filled(0xC1), filled(0xC1)}, {}, 2)}, "duplicate murok nullifier/linking tag"},
      {{native_tx({filled(0xA1)}, {native_output(2)}, 2)}, "duplicate murok nullifier/linking tag"},
      {{native_tx({filled(0xC1)}, {}, 2), native_tx({filled(0xC2), filled(0)}, {}, 3)},
       "empty murok nullifier: tx=1 input=1"},
  };
  for (const auto& c : cases) {
    // All cases can share block hash 0x42 because a refusal leaves no undo record. Had one been
    // written, later cases would report "connected" without being checked.
    EXPECT_EQ(connect_error(2, c.txs, 0x42), c.error);
    EXPECT_EQ(image(), before);
  }
}

TEST_F(NativeStateTest, DisconnectRefusals) {
  EXPECT_EQ(error_of(state_.disconnect_block(filled(0x42))).message(), "missing murok-native undo");

  // An undo record naming a spent flag of an output that is gone.
  ASSERT_TRUE(db_.put(dbkeys::native_undo(filled(0x43)), encode_undo_v21({0, {}, {}, {{7, false}}})));
  EXPECT_EQ(error_of(state_.disconnect_block(filled(0x43))).message(), "missing spent delta output: gidx=7");

  ASSERT_TRUE(db_.put(dbkeys::native_undo(filled(0x44)), Bytes{0x21}));
  // A record that exists but is too short to decode gives the decoder's own error, distinct from
  // that of a missing record.
  EXPECT_EQ(error_of(state_.disconnect_block(filled(0x44))).message(), "short undo");
}

TEST_F(NativeStateTest, DisconnectRestoresSpentFlags) {
  put_unindexed(0, native_output(1));
  // Overwrites the unspent meta just stored, so that the flag starts as true and the undo record's
  // old value, false, has something to change.
  ASSERT_TRUE(db_.put(dbkeys::out_meta(0), encode_out_meta({1, filled(9), 0, true})));
  set_out_count(1);
  ASSERT_TRUE(db_.put(dbkeys::native_undo(filled(0x43)), encode_undo_v21({1, {}, {}, {{0, false}}})));
  ASSERT_TRUE(state_.disconnect_block(filled(0x43)));
  EXPECT_FALSE((*state_.outputs().get_output(0))->meta.spent);
}

TEST_F(NativeStateTest, CommitmentIndexKeepsTheEarliestOutputUnderAHash) {
  // Building the index while the store is empty marks it complete, so the look-ups below are
  // answered from the entries that connect and disconnect maintain, not from a scan.
  ASSERT_TRUE(state_.outputs().ensure_commitment_index());
  const TxOutMurokNative shared = native_output(1);
  ASSERT_EQ(connect_error(1, {native_tx({}, {shared}, 1)}, 0x41), "connected");
  ASSERT_EQ(connect_error(2, {native_tx({}, {native_output(2), shared}, 2)}, 0x42), "connected");
  // Block 0x42 stores the second copy at gidx 2, after native_output(2) at gidx 1, yet the entry
  // still names gidx 0.
  EXPECT_EQ(stored(dbkeys::out_commitment(shared.commitment)), encode_gidx(0));

  // Taking back the later copy leaves the earlier one findable through the index alone.
  ASSERT_TRUE(state_.disconnect_block(filled(0x42)));
  EXPECT_TRUE(*state_.has_output_commitment_hash(shared.commitment));
  EXPECT_TRUE(*state_.has_output_commitment_hash(raw_commitment_hash(shared)));
  EXPECT_FALSE(*state_.has_output_commitment_hash(native_output(2).commitment));
  ASSERT_TRUE(state_.disconnect_block(filled(0x41)));
  EXPECT_FALSE(*state_.has_output_commitment_hash(shared.commitment));
}

TEST_F(NativeStateTest, UnbuiltIndexFallsBackToAScanAndRemembersTheHit) {
  const TxOutMurokNative out = native_output(1);
  ASSERT_TRUE(db_.put(dbkeys::out(0), Bytes{1, 2, 3}));  // unreadable: skipped
  put_unindexed(1, out);
  const Hash32 raw_hash = raw_commitment_hash(out);
  EXPECT_TRUE(*state_.has_output_commitment_hash(raw_hash));
  // Only a hit is written back to the index. The miss below leaves no entry, so an output stored
  // later under that hash can still be found.
  EXPECT_EQ(stored(dbkeys::out_commitment(raw_hash)), encode_gidx(1));
  EXPECT_FALSE(*state_.has_output_commitment_hash(filled(0x77)));
  EXPECT_EQ(stored(dbkeys::out_commitment(filled(0x77))), std::nullopt);

  // The second look-up is answered by the index: the output itself is no longer needed.
  ASSERT_TRUE(db_.del(dbkeys::out(1)));
  EXPECT_TRUE(*state_.has_output_commitment_hash(raw_hash));
}

// Once the index is built, a hash it does not hold is refused without scanning the outputs (the
// output below is stored behind the index's back, so only a scan could find it).
TEST_F(NativeStateTest, BuiltIndexAnswersAloneAndCoversEarlierOutputs) {
  const TxOutMurokNative early = native_output(1);
  put_unindexed(0, early);
  ASSERT_TRUE(db_.put(dbkeys::out(1), Bytes{1}));  // unreadable: skipped
  ASSERT_TRUE(state_.outputs().ensure_commitment_index());
  EXPECT_EQ(stored(common::Bytes(dbkeys::kOutCommitmentIndexBuiltKey.begin(), dbkeys::kOutCommitmentIndexBuiltKey.end())),
            Bytes{0x01});
  EXPECT_EQ(stored(dbkeys::out_commitment(early.commitment)), encode_gidx(0));
  EXPECT_EQ(stored(dbkeys::out_commitment(raw_commitment_hash(early))), encode_gidx(0));

  const TxOutMurokNative late = native_output(2);
  put_unindexed(2, late);
  EXPECT_FALSE(*state_.has_output_commitment_hash(late.commitment));
  EXPECT_TRUE(*state_.has_output_commitment_hash(early.commitment));
  // A second build is a no-op.
  ASSERT_TRUE(state_.outputs().ensure_commitment_index());
  EXPECT_EQ(stored(dbkeys::out_commitment(late.commitment)), std::nullopt);
}

TEST_F(NativeStateTest, OutputReadErrors) {
  // The output is stored without its meta record, which is an error, whereas an index with no
  // output at all, such as 1 below, reads as nullopt.
  ASSERT_TRUE(db_.put(dbkeys::out(0), encode_native_output(native_output(1))));
  EXPECT_EQ(error_of(state_.outputs().get_output(0)).message(), "missing outmeta");
  ASSERT_TRUE(db_.put(dbkeys::out_meta(0), Bytes(38)));
  EXPECT_EQ(error_of(state_.outputs().get_output(0)).message(), "bad outmeta size");
  EXPECT_EQ(*state_.outputs().get_output(1), std::nullopt);
  ASSERT_TRUE(db_.put(common::as_bytes(dbkeys::kOutCountKey), Bytes(7)));
  EXPECT_EQ(error_of(state_.outputs().out_count()).message(), "bad outcount encoding");
}

TEST_F(NativeStateTest, RepairWithoutDuplicatesOrGapsWritesNothing) {
  ASSERT_EQ(connect_error(1, {native_tx({filled(0xA1)}, {native_output(1), native_output(2)}, 1)}, 0x41), "connected");
  const StoreImage before = image();
  auto report = state_.outputs().repair_duplicate_canonical_outputs();
  ASSERT_TRUE(report) << report.error().message();
  // Fields not set here keep their defaults, so comparing whole reports also shows that no
  // duplicates were removed and no undo records rewritten.
  OutSetDedupRepairReport expected;
  expected.before_out_count = 2;
  expected.live_outputs_before = 2;
  expected.after_out_count = 2;
  EXPECT_EQ(*report, expected);
  EXPECT_EQ(report->marker, "TARVEL_CR5T7_CANONICAL_OUTSET_DEDUP_REPAIR=1");
  EXPECT_EQ(image(), before);
}

// The same mint connected under two block hashes duplicates its outputs; the repair keeps the
// first copies, renumbers what follows and maps the undo records, so that taking the blocks back
// still leaves a consistent set.
TEST_F(NativeStateTest, RepairDropsDuplicatesAndRenumbers) {
  // The mint has no inputs, so connecting it a second time under another hash meets no spent key
  // image and stores its outputs again. The indexes are then 0 and 1 for the first copy, 2 and 3
  // for the second, and 4 for the later output.
  const MurokNativeTxV1 mint = native_tx({}, {native_output(1), native_output(2)}, 1);
  const MurokNativeTxV1 later = native_tx({filled(0xA1)}, {native_output(3)}, 2);
  ASSERT_EQ(connect_error(1, {mint}, 0x41), "connected");
  ASSERT_EQ(connect_error(2, {mint}, 0x42), "connected");
  ASSERT_EQ(connect_error(3, {later}, 0x43), "connected");
  // Built before the repair so that the marker exists and its removal can be seen below.
  ASSERT_TRUE(state_.outputs().ensure_commitment_index());

  auto report = state_.outputs().repair_duplicate_canonical_outputs();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->before_out_count, 5u);
  EXPECT_EQ(report->live_outputs_before, 5u);
  EXPECT_EQ(report->after_out_count, 3u);
  EXPECT_EQ(report->duplicates_removed, 2u);
  // Block 0x42 loses its indexes 2 and 3, and block 0x43 goes from count 4 and index 4 to count 2
  // and index 2. Block 0x41 already names 0 and 1, so its record stays as it is.
  EXPECT_EQ(report->undo_records_rewritten, 2u);

  EXPECT_EQ(*state_.outputs().out_count(), 3u);
  EXPECT_EQ((*state_.outputs().get_output(2))->out, later.vout[0]);
  EXPECT_EQ(*state_.outputs().get_output(3), std::nullopt);
  EXPECT_EQ(*decode_undo_v21(*stored(dbkeys::native_undo(filled(0x42)))), (NativeUndoRecord{2, {}, {}, {}}));
  EXPECT_EQ(*decode_undo_v21(*stored(dbkeys::native_undo(filled(0x43)))),
            (NativeUndoRecord{2, {2}, {filled(0xA1)}, {}}));
  // The index is rebuilt from scratch on the next build.
  EXPECT_EQ(stored(Bytes(dbkeys::kOutCommitmentIndexBuiltKey.begin(), dbkeys::kOutCommitmentIndexBuiltKey.end())),
            std::nullopt);
  ASSERT_TRUE(state_.outputs().ensure_commitment_index());
  EXPECT_EQ(stored(dbkeys::out_commitment(later.vout[0].commitment)), encode_gidx(2));

  ASSERT_TRUE(state_.disconnect_block(filled(0x43)));
  // The rewritten record of 0x42 lists no outputs and a previous count of 2, so taking it back
  // leaves the first copies, which belong to 0x41, in place.
  ASSERT_TRUE(state_.disconnect_block(filled(0x42)));
  EXPECT_EQ(*state_.outputs().out_count(), 2u);
  EXPECT_EQ((*state_.outputs().get_output(1))->out, mint.vout[1]);
  EXPECT_TRUE(*state_.has_output_commitment_hash(mint.vout[0].commitment));
}

TEST_F(NativeStateTest, RepairClosesGaps) {
  ASSERT_EQ(connect_error(1, {native_tx({}, {native_output(1), native_output(2), native_output(3)}, 1)}, 0x41),
            "connected");
  // Leaves outputs at 0 and 2 while the stored count still says 3.
  ASSERT_TRUE(db_.del(dbkeys::out(1)));
  auto report = state_.outputs().repair_duplicate_canonical_outputs();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->live_outputs_before, 2u);
  EXPECT_EQ(report->after_out_count, 2u);
  EXPECT_EQ(report->duplicates_removed, 0u);
  // The output that was at gidx 2 moves down to 1, which makes the indexes contiguous again and
  // lets the count drop to 2.
  EXPECT_EQ((*state_.outputs().get_output(1))->out, native_output(3));
  EXPECT_EQ(*state_.outputs().out_count(), 2u);
}

}  // namespace
}  // namespace tarvel::chainstate
