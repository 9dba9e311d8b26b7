#include "tarvel/wallet/sync/sync.h"

#include <gtest/gtest.h>

#include <set>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/wallet/keys/derivation.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/sync/sync_test_support.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;
using testing::chain_of;
using testing::ListSource;
using testing::make_ours;
using testing::scripted_key_image;
using testing::ScriptedScan;

// What a spend leaves on an output row.
struct SpendState {
  std::uint64_t gidx = 0;
  bool is_spent = false;
  std::uint64_t spent_at_height = 0;
  Hash32 spent_by_txid{};
  bool is_frozen = false;
  bool operator==(const SpendState&) const = default;
};
void PrintTo(const SpendState& s, std::ostream* out) {
  *out << "{gidx " << s.gidx << (s.is_spent ? " spent at " : " unspent ") << s.spent_at_height << " by "
       << int(s.spent_by_txid[0]) << (s.is_frozen ? " frozen}" : "}");
}

std::vector<SpendState> spend_states(SQLiteStore& store) {
  std::vector<SpendState> states;
  const std::vector<OwnedOutput> rows = store.list_recent_outputs(0).value();
  for (const OwnedOutput& row : rows) {
    states.push_back({row.gidx, row.is_spent, row.spent_at_height, row.spent_by_txid, row.is_frozen});
  }
  std::ranges::sort(states, {}, &SpendState::gidx);
  return states;
}

// What the balance sums: the amounts of the spendable outputs.
std::uint64_t balance_of(SQLiteStore& store) {
  std::uint64_t sum = 0;
  const std::vector<OwnedOutput> rows = store.list_spendable().value();
  for (const OwnedOutput& row : rows) sum += row.amount;
  return sum;
}

// A version-3 row holding the known spend secret and no key image, as rows were stored before the
// scanner stored key images.
OwnedOutput row_without_key_image(std::uint64_t gidx) {
  OwnedOutput row;
  row.gidx = gidx;
  row.txid = {0x7E, std::uint8_t(gidx)};
  row.height = gidx + 1;
  row.amount = 1'000'000;
  row.murok_v3 = true;
  const common::Bytes secret = testing::known_key_image().spend_secret;
  row.murok_spend_secret.assign(secret.begin(), secret.end());
  return row;
}

// The fixture's wallet, made in `dir`.
void create_wallet(const std::filesystem::path& dir) { testing::create_wallet(dir, 5); }

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() { create_wallet(dir_.path()); }

  SyncOutcome sync(SyncRequest request = {}) {
    return sync_ring_wallet_from_source(&source_, dir_.path(), request,
                                        [this](common::ByteSpan key, SQLiteStore&) -> std::unique_ptr<OutputScan> {
                                          EXPECT_EQ(key.size(), 64u);
                                          auto scan = std::make_unique<ScriptedScan>();
                                          scan->calls = &calls_;
                                          scan->fail_at = fail_at_;
                                          return scan;
                                        });
  }
  OpenedWallet wallet() { return std::move(*open_ring_sqlite(dir_.path())); }
  SyncCheckpoint checkpoint() { return *wallet().store->get_checkpoint(); }
  // The wallet holds what a wallet restored from its words (no journal, synced from zero against
  // the same chain) holds: the same rows with the same spends, and the same balance.
  void expect_equal_to_a_fresh_restore() {
    common::testing::TempDir restored_dir;
    create_wallet(restored_dir.path());
    ListSource same_chain = source_;
    std::vector<ScriptedScan::Call> restored_calls;
    ASSERT_TRUE(sync_ring_wallet_from_source(&same_chain, restored_dir.path(), {},
                                             [&](common::ByteSpan, SQLiteStore&) -> std::unique_ptr<OutputScan> {
                                               auto scan = std::make_unique<ScriptedScan>();
                                               scan->calls = &restored_calls;
                                               return scan;
                                             })
                    .status);
    OpenedWallet restored = std::move(*open_ring_sqlite(restored_dir.path()));
    OpenedWallet ours = wallet();
    EXPECT_EQ(spend_states(*ours.store), spend_states(*restored.store));
    EXPECT_EQ(balance_of(*ours.store), balance_of(*restored.store));
  }
  std::vector<std::uint64_t> owned_gidxs() {
    OpenedWallet opened = wallet();
    const std::vector<OwnedOutput> rows = opened.store->list_recent_outputs(0).value();
    std::vector<std::uint64_t> gidxs;
    for (const OwnedOutput& row : rows) gidxs.push_back(row.gidx);
    std::sort(gidxs.begin(), gidxs.end());
    return gidxs;
  }

  common::testing::TempDir dir_;
  ListSource source_;
  std::vector<ScriptedScan::Call> calls_;
  std::optional<std::uint64_t> fail_at_;
};

TEST_F(SyncTest, LimitAdvancesTheCheckpointByWhatWasScannedAndResumesThere) {
  source_.records = chain_of(10);
  make_ours(source_.records[1]);
  make_ours(source_.records[7]);
  std::vector<std::array<std::uint64_t, 5>> progress;
  SyncRequest request{.limit = 3,
                      .progress = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                      std::uint64_t e) { progress.push_back({a, b, c, d, e}); }};
  const SyncOutcome first = sync(request);
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.discovered, 1);
  EXPECT_EQ(source_.range_calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}}));
  EXPECT_EQ(checkpoint().cumulative_output_count, 3u);
  EXPECT_EQ(checkpoint().height, 3u);
  EXPECT_EQ(progress, (std::vector<std::array<std::uint64_t, 5>>{{0, 3, 10, 3, 1}}));

  const SyncOutcome rest = sync({.batch = 4});
  ASSERT_TRUE(rest.status);
  EXPECT_EQ(rest.discovered, 1);
  EXPECT_EQ(source_.range_calls.back(), (std::pair<std::uint64_t, std::uint64_t>{7, 3}));
  EXPECT_EQ(checkpoint().cumulative_output_count, 10u);
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{1, 7}));
}

TEST_F(SyncTest, ACheckpointAtTheCountFetchesNothingAndReportsOnce) {
  source_.records = chain_of(4);
  ASSERT_TRUE(sync().status);
  source_.range_calls.clear();
  std::vector<std::array<std::uint64_t, 5>> progress;
  const SyncOutcome again = sync({.progress = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                                   std::uint64_t e) { progress.push_back({a, b, c, d, e}); }});
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.discovered, 0);
  EXPECT_TRUE(source_.range_calls.empty());
  EXPECT_EQ(progress, (std::vector<std::array<std::uint64_t, 5>>{{4, 4, 4, 0, 0}}));
}

// The sibling of a record comes from its batch when there, otherwise from one fetch of its neighbour.
TEST_F(SyncTest, ATransactionStraddlingTwoBatchesFindsItsSiblingWithOneFetch) {
  source_.records = chain_of(6);
  source_.records[3].txid = source_.records[2].txid;  // outputs 2 and 3 of one transaction
  source_.records[3].vout = 1;
  source_.records[5].txid = source_.records[4].txid;  // 4 and 5, both in the second batch
  source_.records[5].vout = 1;
  ASSERT_TRUE(sync({.batch = 3}).status);
  ASSERT_EQ(calls_.size(), 6u);
  EXPECT_EQ(calls_[2].sibling_vouts, (std::vector<std::uint32_t>{1}));  // gidx 2 fetched 3
  EXPECT_EQ(calls_[3].sibling_vouts, (std::vector<std::uint32_t>{0}));  // gidx 3 fetched 2
  EXPECT_EQ(calls_[4].sibling_vouts, (std::vector<std::uint32_t>{1}));  // from the batch
  EXPECT_TRUE(calls_[0].sibling_vouts.empty());
  // Single-output fetches only for neighbours outside the batch of a record without a sibling in
  // it: gidx 2 fetches 3, gidx 3 fetches 2; gidx 0 probes no index -1.
  EXPECT_EQ(source_.record_calls, (std::vector<std::uint64_t>{3, 2}));
}

// Every record of a transaction gets all the others of its batch, in batch order, with their
// outputs beside their vouts, however the transaction's records are spread over the batch.
TEST_F(SyncTest, SiblingsInTheBatchComeInBatchOrderWithoutTheRecordItself) {
  source_.records = chain_of(6);
  for (std::uint64_t g : {1, 2, 4}) source_.records[g].txid = source_.records[0].txid;  // 0, 1, 2, 4: one tx
  for (std::uint32_t vout = 0; OutputRecord& r : source_.records) {
    if (r.txid == source_.records[0].txid) r.vout = vout++;
  }
  std::vector<std::vector<std::uint8_t>> sibling_commitments;
  ASSERT_TRUE(sync_ring_wallet_from_source(
                  &source_, dir_.path(), {},
                  [&](common::ByteSpan, SQLiteStore&) -> std::unique_ptr<OutputScan> {
                    struct Recording final : OutputScan {
                      ScriptedScan inner;
                      std::vector<std::vector<std::uint8_t>>* commitments;
                      common::Result<std::vector<OwnedOutput>> scan(
                          const OutputRecord& r, std::span<const std::uint32_t> vouts,
                          std::span<const muroknative::TxOutMurokNative> siblings) override {
                        std::vector<std::uint8_t>& firsts = commitments->emplace_back();
                        for (const auto& sibling : siblings) firsts.push_back(sibling.commitment[0]);
                        return inner.scan(r, vouts, siblings);
                      }
                    };
                    auto scan = std::make_unique<Recording>();
                    scan->inner.calls = &calls_;
                    scan->commitments = &sibling_commitments;
                    return scan;
                  })
                  .status);
  const std::vector<std::vector<std::uint32_t>> want_vouts{{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {}, {0, 1, 2}, {}};
  const std::vector<std::vector<std::uint8_t>> want_commitments{
      {0x11, 0x12, 0x14}, {0x10, 0x12, 0x14}, {0x10, 0x11, 0x14}, {}, {0x10, 0x11, 0x12}, {}};
  ASSERT_EQ(calls_.size(), 6u);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].sibling_vouts, want_vouts[i]) << "gidx " << calls_[i].gidx;
    EXPECT_EQ(sibling_commitments[i], want_commitments[i]) << "gidx " << calls_[i].gidx;
  }
  // Gidx 3 and 5 have no sibling in the batch; only 5's neighbour 6 lies outside it.
  EXPECT_EQ(source_.record_calls, (std::vector<std::uint64_t>{6}));
}

TEST_F(SyncTest, AScanFailureKeepsTheCheckpointAndCountsTheBatchFinds) {
  source_.records = chain_of(8);
  for (std::uint64_t g : {0, 1, 2, 3}) make_ours(source_.records[g]);
  fail_at_ = 4;  // the fifth record of the batch
  const SyncOutcome failed = sync();
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "scripted scan failure");
  EXPECT_EQ(failed.discovered, 4);
  EXPECT_EQ(checkpoint().cumulative_output_count, 0u);
  EXPECT_TRUE(owned_gidxs().empty());
}

TEST_F(SyncTest, HolesMoveTheCursorPastThemAndAShrunkSourceRestartsAtZero) {
  source_.records = chain_of(6);
  source_.holes = {5};
  make_ours(source_.records[2]);
  ASSERT_TRUE(sync().status);
  EXPECT_EQ(checkpoint().cumulative_output_count, 5u);  // the cursor follows the last gidx returned

  source_.records = chain_of(3);
  source_.holes.clear();
  make_ours(source_.records[2]);
  source_.range_calls.clear();
  const SyncOutcome again = sync();
  ASSERT_TRUE(again.status);
  EXPECT_EQ(source_.range_calls.front().first, 0u);
  EXPECT_EQ(again.discovered, 1);
  EXPECT_EQ(checkpoint().cumulative_output_count, 3u);
}

// The chain changed under the wallet without changing the number of outputs: the owned row that the
// source no longer holds is deleted and the new owned output is found.
TEST_F(SyncTest, AReorgKeepingTheOutputCountReplacesTheStaleRow) {
  source_.records = chain_of(10);
  make_ours(source_.records[2]);
  make_ours(source_.records[8]);
  ASSERT_TRUE(sync().status);
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{2, 8}));
  {
    OpenedWallet opened = wallet();
    ASSERT_TRUE(opened.store->mark_frozen(2));
  }

  std::vector<OutputRecord> replaced = chain_of(10, /*tx_salt=*/1);
  for (std::uint64_t g = 0; g < 6; ++g) replaced[g] = source_.records[g];  // the common part
  make_ours(replaced[6]);
  source_.records = replaced;
  const SyncOutcome after = sync();
  ASSERT_TRUE(after.status) << after.status.error().message();
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{2, 6}));
  EXPECT_TRUE(wallet().store->get_by_gidx(2).value()->is_frozen);  // a row that still matches keeps its flags
  EXPECT_EQ(checkpoint().cumulative_output_count, 10u);
  EXPECT_EQ(*wallet().store->get_scan_anchor(), (ScanAnchor{9, replaced[9].txid}));
}

TEST_F(SyncTest, AWalletWithoutAUsableKeyFailsBeforeReadingAnything) {
  source_.records = chain_of(3);
  {
    auto config = load_ring_wallet(dir_.path() / "ringwallet.json");
    ASSERT_TRUE(config);
    config->mlkem_priv_hex = common::SecretBytes(common::as_bytes("zz"));
    ASSERT_TRUE(save_ring_wallet(dir_.path() / "ringwallet.json", &*config));
  }
  const SyncOutcome refused = sync();
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().message(), "wallet ML-KEM private key missing or unreadable");
  EXPECT_TRUE(source_.range_calls.empty());
  EXPECT_EQ(checkpoint().cumulative_output_count, 0u);
  EXPECT_EQ(error_of(sync_ring_wallet_from_source(nullptr, dir_.path(), {}, {}).status).message(), "nil output source");
}

// The chain holds the key image of output 2: the sync marks it spent at that height by that
// transaction and no longer frozen by the send that spent it, exactly as the journal settles a
// confirmed send of it, and leaves the others as they are, output 4, frozen by a send in flight,
// included.
TEST_F(SyncTest, AnOutputWhoseKeyImageTheChainHoldsIsSpentAsTheJournalWouldSettleIt) {
  source_.records = chain_of(6);
  for (std::uint64_t g : {1, 2, 3, 4}) make_ours(source_.records[g]);
  ASSERT_TRUE(sync({.limit = 5}).status);
  ASSERT_TRUE(wallet().store->mark_frozen(2));  // claimed by the send the chain now holds
  ASSERT_TRUE(wallet().store->mark_frozen(4));  // claimed by a send the chain does not hold yet
  const Hash32 spender{0x5D, 0x01};
  source_.spent[scripted_key_image(2)] = {9, spender};
  const SyncOutcome synced = sync();
  ASSERT_TRUE(synced.status) << synced.status.error().message();
  const std::vector<Hash32> ours{scripted_key_image(1), scripted_key_image(2), scripted_key_image(3),
                                 scripted_key_image(4)};
  EXPECT_EQ(source_.key_image_calls, (std::vector<std::vector<Hash32>>{ours, ours}));  // asked by both passes
  OpenedWallet opened = wallet();
  const std::vector<SpendState> chain_settled = spend_states(*opened.store);
  // clang-format off
  EXPECT_EQ(chain_settled, (std::vector<SpendState>{{1, false, 0, {}, false},
                                                    {2, true, 9, spender, false},
                                                    {3, false, 0, {}, false},
                                                    {4, false, 0, {}, true}}));
  // clang-format on
  std::vector<std::uint64_t> counted;
  const std::vector<OwnedOutput> spendable = opened.store->list_spendable().value();
  for (const OwnedOutput& row : spendable) counted.push_back(row.gidx);
  EXPECT_EQ(counted, (std::vector<std::uint64_t>{1, 3}));  // the outputs the balance sums

  // A wallet holding the same rows that settles the spend through its journal ends the same; the
  // journal's settlement after the sync's, and the sync's after the journal's, change nothing.
  common::testing::TempDir other_dir;
  create_wallet(other_dir.path());
  OpenedWallet journal = std::move(*open_ring_sqlite(other_dir.path()));
  std::vector<OwnedOutput> rows = opened.store->list_recent_outputs(0).value();
  for (OwnedOutput& row : rows) {
    row.is_spent = false;
    row.spent_at_height = 0;
    row.spent_by_txid = {};
  }
  ASSERT_TRUE(journal.store->put_discovered(rows));
  const auto output_2 = std::ranges::find(rows, 2u, &OwnedOutput::gidx);
  ASSERT_TRUE(journal.store->mark_frozen(2));
  ASSERT_TRUE(journal.store->record_sent_inputs(spender, {*output_2}));
  ASSERT_EQ(*journal.store->mark_tracked_inputs_spent(spender, 9), 1);
  EXPECT_EQ(spend_states(*journal.store), chain_settled);
  ListSource same_chain = source_;
  ASSERT_TRUE(sync_ring_wallet_from_source(&same_chain, other_dir.path(), {}).status);
  EXPECT_EQ(spend_states(*journal.store), chain_settled);
  ASSERT_TRUE(opened.store->record_sent_inputs(spender, {*output_2}));
  ASSERT_TRUE(opened.store->mark_tracked_inputs_spent(spender, 9));
  EXPECT_EQ(spend_states(*opened.store), chain_settled);
}

// A row stored before its key image was known gets the one its spend secret gives; a question the
// source cannot answer leaves every row as it was, key images included.
TEST_F(SyncTest, AKeyImageQuestionThatFailsChangesNothingAndAnAnsweredOneFillsAndMarks) {
  source_.records = chain_of(3);
  make_ours(source_.records[0]);
  ASSERT_TRUE(sync().status);
  ASSERT_TRUE(wallet().store->put_discovered({row_without_key_image(7)}));
  const std::vector<OwnedOutput> before = wallet().store->list_recent_outputs(0).value();
  const auto snapshot = [](const std::vector<OwnedOutput>& rows) {
    std::vector<std::pair<std::uint64_t, common::Bytes>> out;
    for (const OwnedOutput& row : rows) out.emplace_back(row.gidx, row.key_image);
    return out;
  };

  source_.key_image_failure = "connection refused";
  const SyncOutcome failed = sync();
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "connection refused");
  const std::vector<OwnedOutput> after_failure = wallet().store->list_recent_outputs(0).value();
  EXPECT_EQ(snapshot(after_failure), snapshot(before));
  EXPECT_EQ(spend_states(*wallet().store),
            (std::vector<SpendState>{{0, false, 0, {}, false}, {7, false, 0, {}, false}}));

  const testing::KnownKeyImage known = testing::known_key_image();
  source_.key_image_failure.reset();
  source_.spent[known.key_image] = {12, Hash32{0x5E}};
  ASSERT_TRUE(sync().status);
  const std::vector<Hash32> first_pass{scripted_key_image(0)}, later{known.key_image, scripted_key_image(0)};
  EXPECT_EQ(source_.key_image_calls, (std::vector<std::vector<Hash32>>{first_pass, later, later}));
  OpenedWallet opened = wallet();
  EXPECT_EQ(opened.store->get_by_gidx(7).value()->key_image,
            common::Bytes(known.key_image.begin(), known.key_image.end()));
  EXPECT_EQ(spend_states(*opened.store),
            (std::vector<SpendState>{{0, false, 0, {}, false}, {7, true, 12, Hash32{0x5E}, false}}));
}

// Two outputs under one spend secret (a payer who knows the secret it sends can make them): the
// store keeps the key image on the first, and a spend of either is a spend of both.
TEST_F(SyncTest, OutputsSharingOneKeyImageAreStoredAndSpentTogether) {
  const testing::KnownKeyImage known = testing::known_key_image();
  OwnedOutput first = row_without_key_image(4);
  first.key_image.assign(known.key_image.begin(), known.key_image.end());
  OwnedOutput second = row_without_key_image(5);
  second.key_image = first.key_image;
  ASSERT_TRUE(wallet().store->put_discovered({first, second}));
  EXPECT_TRUE(wallet().store->get_by_gidx(5).value()->key_image.empty());

  source_.spent[known.key_image] = {20, Hash32{0x5F}};
  ASSERT_TRUE(sync().status);
  EXPECT_EQ(source_.key_image_calls, (std::vector<std::vector<Hash32>>{{known.key_image}}));
  EXPECT_EQ(spend_states(*wallet().store),
            (std::vector<SpendState>{{4, true, 20, Hash32{0x5F}, false}, {5, true, 20, Hash32{0x5F}, false}}));
}

// Spends mined before a reorganisation, on a chain longer than the window, so that what the sync
// checks again starts above genesis: output 1's in a block the new chain keeps, output 2's in a
// block that left the chain and was not mined again, output 3's mined again in the new branch,
// output 4's replaced in the new branch, at the same height, by another transaction spending its
// key image, and output 5's, which the journal recorded at height 0 (the node gave no height when
// the send was confirmed), in a block that left the chain too. The sync that finds the
// reorganisation takes back the spends of outputs 2 and 5, which count as unspent again, and
// records output 3's and output 4's where and by what the chain holds them now; the wallet then
// reports what a wallet restored from its words (no journal, synced from zero) reports.
TEST_F(SyncTest, ASpendInABlockThatLeftTheChainIsTakenBack) {
  source_.records = chain_of(150);
  for (std::uint64_t g : {1, 2, 3, 4, 5}) make_ours(source_.records[g]);
  const Hash32 kept_spender{0x51}, gone_spender{0x52}, moved_spender{0x53}, replaced_spender{0x54}, new_spender{0x55},
      journal_spender{0x57};
  source_.spent[scripted_key_image(1)] = {148, kept_spender};
  source_.spent[scripted_key_image(2)] = {149, gone_spender};
  source_.spent[scripted_key_image(3)] = {149, moved_spender};
  source_.spent[scripted_key_image(4)] = {149, replaced_spender};
  ASSERT_TRUE(sync().status);
  {
    OpenedWallet opened = wallet();
    const OwnedOutput output_5 = opened.store->get_by_gidx(5).value().value();
    ASSERT_TRUE(opened.store->record_sent_inputs(journal_spender, {output_5}));
    ASSERT_EQ(opened.store->mark_tracked_inputs_spent(journal_spender, 0).value(), 1);
  }
  // clang-format off
  EXPECT_EQ(spend_states(*wallet().store), (std::vector<SpendState>{{1, true, 148, kept_spender, false},
                                                                   {2, true, 149, gone_spender, false},
                                                                   {3, true, 149, moved_spender, false},
                                                                   {4, true, 149, replaced_spender, false},
                                                                   {5, true, 0, journal_spender, false}}));
  // clang-format on

  std::vector<OutputRecord> replaced = chain_of(150, /*tx_salt=*/1);  // the blocks from height 149 on are new
  for (std::uint64_t g = 0; g < 148; ++g) replaced[g] = source_.records[g];
  source_.records = replaced;
  source_.spent.erase(scripted_key_image(2));
  source_.spent[scripted_key_image(3)] = {150, moved_spender};
  source_.spent[scripted_key_image(4)] = {149, new_spender};
  const SyncOutcome after = sync();
  ASSERT_TRUE(after.status) << after.status.error().message();
  // clang-format off
  EXPECT_EQ(spend_states(*wallet().store), (std::vector<SpendState>{{1, true, 148, kept_spender, false},
                                                                   {2, false, 0, {}, false},
                                                                   {3, true, 150, moved_spender, false},
                                                                   {4, true, 149, new_spender, false},
                                                                   {5, false, 0, {}, false}}));
  // clang-format on
  EXPECT_EQ(balance_of(*wallet().store), 10'000'000'000u);
  expect_equal_to_a_fresh_restore();
}

// A chain longer than the window: a reorganisation that replaces every block from the window's
// floor (144 blocks below the wallet's height) on takes back the spend recorded at that floor and
// deletes the row of the wallet's output created there.
TEST_F(SyncTest, AReorgFromTheWindowFloorTakesBackTheSpendAndTheOutputRecordedAtTheFloor) {
  source_.records = chain_of(150);
  const std::uint64_t floor = 150 - kSyncReorgDepth;
  make_ours(source_.records[1]);
  make_ours(source_.records[floor - 1]);  // created at the floor's height
  source_.spent[scripted_key_image(1)] = {floor, Hash32{0x56}};
  ASSERT_TRUE(sync().status);
  ASSERT_EQ(checkpoint().height, 150u);
  EXPECT_EQ(spend_states(*wallet().store),
            (std::vector<SpendState>{{1, true, floor, Hash32{0x56}, false}, {floor - 1, false, 0, {}, false}}));

  std::vector<OutputRecord> replaced = chain_of(150, /*tx_salt=*/1);  // new from the floor's block on
  for (std::uint64_t g = 0; g + 1 < floor; ++g) replaced[g] = source_.records[g];
  source_.records = replaced;
  source_.spent.clear();
  ASSERT_TRUE(sync().status);
  EXPECT_EQ(spend_states(*wallet().store), (std::vector<SpendState>{{1, false, 0, {}, false}}));
  expect_equal_to_a_fresh_restore();
}

TEST_F(SyncTest, KeyImagesAreAskedAThousandAtATime) {
  source_.records = chain_of(1001);
  for (OutputRecord& r : source_.records) make_ours(r);
  ASSERT_TRUE(sync().status);
  ASSERT_EQ(source_.key_image_calls.size(), 2u);
  EXPECT_EQ(source_.key_image_calls[0].size(), 1000u);
  EXPECT_EQ(source_.key_image_calls[1].size(), 1u);
}

}  // namespace
}  // namespace tarvel::wallet
