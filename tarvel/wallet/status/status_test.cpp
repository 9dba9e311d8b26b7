/*
 * Checks the wallet report, the cutover variables, the height search and the rescan against real
 * wallets in temporary directories and scripted output sources. A wallet test stores rows through
 * an opened wallet in an inner block, lets that block close the database, then has the report or
 * the rescan open it again by path. The rescan tests replace the output scan with a scripted one
 * that logs its calls, so they can check both where a scan began and which rows it left behind.
 */
#include "tarvel/wallet/status/status.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/clock.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/sync/sync_test_support.h"

namespace tarvel::wallet {
namespace {

using testing::chain_of;
using testing::ListSource;
using testing::make_ours;
using testing::ScriptedScan;
using common::testing::error_of;

// The returned lookup owns the moved map, so it stays usable after the argument is gone. A name
// that is not in the map gives nullopt, which is how an unset variable looks; a blank value is
// still a set one.
params::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// Every byte is the same, so the hex form is one pair repeated: hash_of(15) prints as "0f" 32
// times.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// An owned output; `v3` gives it the complete secrets the transfer builder needs.
OwnedOutput owned(std::uint64_t gidx, std::uint64_t height, std::uint64_t amount, bool v3 = true) {
  OwnedOutput o;
  o.gidx = gidx;
  // Only the low byte of gidx goes into the txid, so gidx 1 and 257 would share one. Keep the
  // gidxs of a test below 256 if its txids must differ.
  o.txid = hash_of(static_cast<std::uint8_t>(gidx));
  o.height = height;
  o.amount = amount;
  o.murok_v3 = v3;
  if (v3) {
    o.murok_raw_commitment = common::Bytes(1819, 0x22);
    o.murok_spend_secret = common::WipedBytes(2064, 0x33);
    o.murok_same_witness_seed = common::WipedBytes(32, 0x44);
    o.murok_masking_seed = common::WipedBytes(32, 0x55);
  }
  return o;
}

// Reads one report value and insists on its exact type: a count stored as int64 fails when asked
// for as uint64, even if both are 0. A missing key or a wrong type records a failure and gives
// T{}, so the test goes on to its other checks. EXPECT is needed here because ASSERT cannot leave
// a function that returns a value.
template <typename T>
T held(const StatusMap& report, const std::string& key) {
  const auto it = report.find(key);
  EXPECT_NE(it, report.end()) << key;
  if (it == report.end()) return T{};
  const T* value = std::get_if<T>(&it->second.value);
  EXPECT_NE(value, nullptr) << key << " holds another type";
  return value ? *value : T{};
}

// Each test gets its own directory and a new wallet made from the same fixed entropy, so rows
// never carry over from one test to the next while the keys stay the same.
class WalletStatusTest : public ::testing::Test {
 protected:
  WalletStatusTest() {
    // Static because the wallet is created with a pointer to it: one copy outlives every fixture
    // object.
    static const params::ChainParams mainnet = *params::active(params::empty_env());
    auto created = create_ring_wallet_from_entropy(dir_.path(), &mainnet, common::Bytes(32, 9));
    EXPECT_TRUE(created) << created.error().message();
  }
  // The caller owns the opened wallet, and the database closes with it. In a one-line use such as
  // wallet().config.address that happens at the end of the statement; a named one needs its own
  // block before the report runs.
  OpenedWallet wallet() { return std::move(*open_ring_sqlite(dir_.path())); }
  StatusMap report(const params::EnvLookup& env = params::empty_env()) {
    auto made = ring_wallet_status(dir_.path(), {}, env);
    EXPECT_TRUE(made) << made.error().message();
    // A failed report becomes an empty map, so later lookups fail as missing keys instead of
    // reading a value that is not there.
    return made.value_or(StatusMap{});
  }
  std::vector<std::uint64_t> owned_gidxs() {
    std::vector<std::uint64_t> gidxs;
    OpenedWallet opened = wallet();
    // The limit of 0 has to return all rows here, since callers compare the full set. Naming the
    // vector keeps it alive through the loop; iterating straight over value() of the temporary
    // result could leave the loop with a dangling reference.
    const std::vector<OwnedOutput> rows = opened.store->list_recent_outputs(0).value();
    for (const OwnedOutput& row : rows) gidxs.push_back(row.gidx);
    // Sorted so that callers can write the expected gidxs in ascending order, whatever order the
    // store lists them in.
    std::sort(gidxs.begin(), gidxs.end());
    return gidxs;
  }
  // A rescan in batches of 4, whose scan fails at `fail_at` (as a killed process stops it).
  SyncOutcome rescan(OutputSource* source, std::uint64_t from_height,
                     std::optional<std::uint64_t> fail_at = std::nullopt) {
    return rescan_ring_wallet_from_source(
        source, dir_.path(), {.from_height = from_height, .batch = 4},
        [this, fail_at](common::ByteSpan, SQLiteStore&) -> std::unique_ptr<OutputScan> {
          auto scan = std::make_unique<ScriptedScan>();
          // All rescans of a test append to the same log. Clear calls_ between two of them, or
          // front() still shows where the first one started.
          scan->calls = &calls_;
          scan->fail_at = fail_at;
          return scan;
        });
  }

  common::testing::TempDir dir_;
  std::vector<ScriptedScan::Call> calls_;
};

TEST_F(WalletStatusTest, AnEmptyWalletReportsEveryKeyWithItsMarkers) {
  const StatusMap r = report();
  // The checks below cover all 36 keys: 13 markers, address, db_path, 9 unsigned values, 6 signed
  // counts, 3 flags, 2 lists and "rescan". A key added to the report breaks this size check until
  // it gets a check of its own.
  ASSERT_EQ(r.size(), 36u);
  const std::map<std::string, std::string> markers = {
      {"legacy_output_hygiene_marker", "TARVEL_LEGACY_OUTPUT_HYGIENE_CH=1"},
      {"proof_spendable_filter", "buildfix14cr5-clean-latest-canonical-only"},
      {"v19_state_migration_spendable_importer_marker", "TARVEL_V19_STATE_MIGRATION_SPENDABLE_IMPORTER_CO=1"},
      {"pre_v19_archive_balance_marker", "TARVEL_PRE_V19_ARCHIVE_BALANCE_CO=1"},
      {"v19_migrated_wallet_marker", "TARVEL_V19_MIGRATED_WALLET_CO=1"},
      {"pre_v19_direct_spend_disabled_marker", "TARVEL_PRE_V19_DIRECT_SPEND_DISABLED_CO=1"},
      {"v19_archive_balance_import_action_marker", "TARVEL_V19_ARCHIVE_BALANCE_IMPORT_ACTION_CP=1"},
      {"v19_imported_archive_spendable_marker", "TARVEL_V19_IMPORTED_ARCHIVE_SPENDABLE_CP=1"},
      {"v19_same_mnemonic_migration_marker", "TARVEL_V19_SAME_MNEMONIC_MIGRATION_CP=1"},
      {"clean_latest_canonical_only_marker", "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1"},
      {"pre_v19_import_removed_marker", "TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1"},
      {"legacy_noncanonical_path_removed_marker", "TARVEL_LEGACY_NONCANONICAL_PATH_REMOVED_CR5=1"},
      {"v19_single_transfer_path_marker", "TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1"},
  };
  for (const auto& [key, marker] : markers) EXPECT_EQ(held<std::string>(r, key), marker) << key;
  EXPECT_EQ(held<std::string>(r, "address"), wallet().config.address);
  EXPECT_EQ(held<std::string>(r, "db_path"), (dir_.path() / "ringwallet.sqlite").string());
  // Sums, heights and the checkpoint are unsigned, while the output counts in the next loop are
  // signed. The split matters because held() rejects the other type.
  for (const char* key : {"balance", "transferable_balance", "total_decrypted_balance", "local_balance_total",
                          "legacy_or_noncanonical_balance", "pre_v19_archive_balance", "v19_cutover_height",
                          "checkpoint_gidx", "checkpoint_height"}) {
    EXPECT_EQ(held<std::uint64_t>(r, key), 0u) << key;
  }
  for (const char* key : {"spendable_outputs", "decrypted_outputs", "legacy_or_noncanonical_outputs",
                          "pre_v19_archive_outputs", "pending_outgoing", "frozen_outputs"}) {
    EXPECT_EQ(held<std::int64_t>(r, key), 0) << key;
  }
  EXPECT_FALSE(held<bool>(r, "v19_archive_import_enabled"));
  EXPECT_TRUE(held<bool>(r, "pre_v19_direct_spend_disabled"));
  EXPECT_FALSE(held<bool>(r, "migration_required"));
  EXPECT_TRUE(held<std::vector<StatusMap>>(r, "recent_sent").empty());
  EXPECT_TRUE(held<std::vector<StatusMap>>(r, "recent_received_memos").empty());
  EXPECT_EQ(held<std::string>(r, "rescan"), "");

  // The JSON object's keys ascend, as programs reading it expect of a map.
  auto json = common::to_json(r);
  ASSERT_TRUE(json);
  // rfind with position 0 can match only at the start, so this is a prefix test: "address" has to
  // be the first key.
  EXPECT_EQ(json->rfind(R"({"address":")", 0), 0u) << *json;
  // This fragment checks that two keys are neighbours in ascending order, and that the flag and
  // the height are written bare, without quotes.
  EXPECT_NE(json->find(R"("v19_archive_import_enabled":false,"v19_cutover_height":0,)"), std::string::npos);
}

TEST_F(WalletStatusTest, BalancesCountOnlyWhatEachKeyPromises) {
  {
    // The amounts 100, 20, 7 and 1000 give a different sum for every mix, so a wrong total shows
    // which output slipped in.
    OpenedWallet opened = wallet();
    OwnedOutput frozen = owned(3, 12, 7);
    OwnedOutput spent = owned(4, 13, 1000);
    spent.is_spent = true;
    ASSERT_TRUE(opened.store->put_discovered({owned(1, 10, 100), owned(2, 11, 20, false), frozen, spent}));
    // The frozen flag is set after storing, through the store's own call, so the output has to
    // exist first.
    ASSERT_TRUE(opened.store->mark_frozen(3));
    ASSERT_TRUE(opened.store->set_checkpoint({.height = 13, .cumulative_output_count = 5}));
  }
  const StatusMap r = report();
  // The frozen output shows only in frozen_outputs; the one without v3 secrets only in the decrypted
  // totals; the spent one nowhere.
  EXPECT_EQ(held<std::uint64_t>(r, "balance"), 100u);
  EXPECT_EQ(held<std::uint64_t>(r, "transferable_balance"), 100u);
  EXPECT_EQ(held<std::int64_t>(r, "spendable_outputs"), 1);
  // 100 + 20: the output without v3 secrets counts here but not in "balance". The frozen 7 and the
  // spent 1000 are left out of both.
  EXPECT_EQ(held<std::uint64_t>(r, "total_decrypted_balance"), 120u);
  EXPECT_EQ(held<std::uint64_t>(r, "local_balance_total"), 120u);
  EXPECT_EQ(held<std::int64_t>(r, "decrypted_outputs"), 2);
  EXPECT_EQ(held<std::int64_t>(r, "frozen_outputs"), 1);
  // "checkpoint_gidx" shows the checkpoint's cumulative output count, here 5, and not the gidx of
  // a stored output; the highest one stored is 4.
  EXPECT_EQ(held<std::uint64_t>(r, "checkpoint_gidx"), 5u);
  EXPECT_EQ(held<std::uint64_t>(r, "checkpoint_height"), 13u);
}

// "pending_outgoing" and "frozen_outputs" clear or stop a send, so the report fails rather than
// show them as 0 when what they count cannot be read; a total past 2^64 - 1 fails it too.
TEST_F(WalletStatusTest, ReadsThatGateASendFailTheReport) {
  // Two outputs of 2^63 add up to 2^64, one more than a u64 holds. In the overflow case only one
  // of them has v3 secrets, so the spendable sum still fits and it is the total over both that
  // must be caught.
  const std::uint64_t half = std::uint64_t{1} << 63;
  const struct {
    const char* name;
    std::function<void(SQLiteStore&, SQLite::Database&)> damage;
    std::string error;
  } cases[] = {
      {"a journal row that does not read",
       [](SQLiteStore&, SQLite::Database& raw) {
         // Written as raw SQL because the store takes a txid as 32 bytes and so could not be
         // handed the text 'zz', which is not hex.
         raw.exec("INSERT INTO sent_transactions (txid, recipient_address, sent_amount, fee) VALUES ('zz', '', 0, 0)");
       },
       "bad txid encoding in sent_transactions"},
      {"unspent outputs past 2^64 - 1",
       [&](SQLiteStore& store, SQLite::Database&) {
         ASSERT_TRUE(store.put_discovered({owned(1, 10, half), owned(2, 10, half, false)}));
       },
       "amount overflow: unspent outputs exceed 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a wallet of its own; in a shared one the bad journal row of the first case
    // would still be there for the second.
    common::testing::TempDir dir;
    static const params::ChainParams mainnet = *params::active(params::empty_env());
    ASSERT_TRUE(create_ring_wallet_from_entropy(dir.path(), &mainnet, common::Bytes(32, 9)));
    {
      OpenedWallet opened = *open_ring_sqlite(dir.path());
      // A second connection to the same database file, open beside the store. Both close at the
      // end of this block, before the report opens the wallet.
      SQLite::Database raw(opened.database_path.string(), SQLite::OPEN_READWRITE);
      c.damage(*opened.store, raw);
    }
    auto made = ring_wallet_status(dir.path(), {}, params::empty_env());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

TEST_F(WalletStatusTest, PendingCountsAmongTheFiveNewestEntriesOnly) {
  {
    OpenedWallet opened = wallet();
    // Oldest first; the oldest is pending but falls outside the newest five.
    const char* states[] = {"pending", "pending", "accepted", "built", "confirmed", "rejected"};
    for (int i = 0; i < 6; ++i) {
      SentTransaction sent;
      sent.txid = hash_of(static_cast<std::uint8_t>(0xA0 + i));
      // With a different first byte the txid is no longer the same read from either end, so the
      // expected text "01a5..." also proves that the bytes are printed in stored order.
      sent.txid[0] = 0x01;
      sent.state = states[i];
      sent.sent_amount = 1000 + i;
      sent.fee = 10 + i;
      sent.memo = "m" + std::to_string(i);
      sent.idempotency_key = "k" + std::to_string(i);
      sent.last_status = "s" + std::to_string(i);
      sent.last_error = "e" + std::to_string(i);
      // Later entries get a later updated_at, which makes i = 5 the newest and pushes i = 0 out of
      // the list of five.
      sent.updated_at = 1'700'000'000 + i;
      ASSERT_TRUE(opened.store->put_sent_transaction(sent));
    }
  }
  const StatusMap r = report();
  // Of the entries 1 to 5, "pending", "accepted" and "built" count as outgoing, while "confirmed"
  // and "rejected" do not. Counting the oldest entry as well would give 4.
  EXPECT_EQ(held<std::int64_t>(r, "pending_outgoing"), 3);
  const auto recent = held<std::vector<StatusMap>>(r, "recent_sent");
  ASSERT_EQ(recent.size(), 5u);
  const StatusMap& newest = recent.front();
  // The 9 keys of the entry plus "rebroadcasts" and "rebroadcast_at", which are both 0 for an
  // entry that was never sent again.
  EXPECT_EQ(newest.size(), 11u);
  EXPECT_EQ(held<std::string>(newest, "txid"), "01a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
  EXPECT_EQ(held<std::string>(newest, "state"), "rejected");
  EXPECT_EQ(held<std::uint64_t>(newest, "amount"), 1005u);
  EXPECT_EQ(held<std::uint64_t>(newest, "fee"), 15u);
  EXPECT_EQ(held<std::string>(newest, "memo"), "m5");
  EXPECT_EQ(held<std::int64_t>(newest, "updated_at"), 1'700'000'005);
  EXPECT_EQ(held<std::string>(newest, "last_status"), "s5");
  EXPECT_EQ(held<std::string>(newest, "last_error"), "e5");
  EXPECT_EQ(held<std::string>(newest, "idempotency_key"), "k5");
  EXPECT_EQ(held<std::int64_t>(newest, "rebroadcasts"), 0);
  EXPECT_EQ(held<std::int64_t>(newest, "rebroadcast_at"), 0);
  EXPECT_EQ(held<std::string>(recent.back(), "state"), "pending");
}

TEST_F(WalletStatusTest, SixReceivedMemosGiveTheFiveNewestSkippingChangeAndBlanks) {
  {
    OpenedWallet opened = wallet();
    std::vector<OwnedOutput> outputs;
    for (std::uint64_t i = 0; i < 6; ++i) {
      OwnedOutput o = owned(10 + i, 100 + i, 5);
      o.memo = "memo" + std::to_string(i);
      o.vout = static_cast<std::uint32_t>(i);
      outputs.push_back(std::move(o));
    }
    // The change output and the blank one are higher up than all six memos, so they would take the
    // first places if they were not skipped.
    OwnedOutput change = owned(30, 200, 5);
    change.memo = "change memo";
    change.is_change = true;
    OwnedOutput blank = owned(31, 201, 5);
    // Only spaces and a tab: a memo made of whitespace counts as blank, not just an empty one.
    blank.memo = " \t ";
    outputs.push_back(std::move(change));
    outputs.push_back(std::move(blank));
    ASSERT_TRUE(opened.store->put_discovered(outputs));
  }
  const auto memos = held<std::vector<StatusMap>>(report(), "recent_received_memos");
  ASSERT_EQ(memos.size(), 5u);
  for (std::size_t i = 0; i < memos.size(); ++i) {
    EXPECT_EQ(memos[i].size(), 6u);
    // Newest first: i = 0 is memo5 at gidx 15 and height 105, i = 4 is memo1 at gidx 11 and height
    // 101. memo0 is the sixth and drops out.
    EXPECT_EQ(held<std::string>(memos[i], "memo"), "memo" + std::to_string(5 - i));
    EXPECT_EQ(held<std::uint64_t>(memos[i], "gidx"), 15 - i);
    EXPECT_EQ(held<std::uint64_t>(memos[i], "height"), 105 - i);
    EXPECT_EQ(held<std::uint64_t>(memos[i], "vout"), 5 - i);
    EXPECT_EQ(held<std::uint64_t>(memos[i], "amount"), 5u);
  }
  std::string hex_of_15;
  for (int i = 0; i < 32; ++i) hex_of_15 += "0f";
  EXPECT_EQ(held<std::string>(memos[0], "txid"), hex_of_15);
}

TEST(WalletCutover, ReadsTheFirstVariableThatIsNotBlank) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::uint64_t want;
  };
  const std::string first = "TARVEL_V19_CUTOVER_HEIGHT", second = "TARVEL_V19_STATE_MIGRATION_CUTOVER_HEIGHT";
  // The edges of the range matter here: 2^64 - 1 is accepted as it is, while 2^64 and -1 give 0
  // instead of being clamped or wrapped.
  const Case cases[] = {
      {{}, 0},
      {{{first, "  123 "}}, 123},
      {{{first, "abc"}, {second, "5"}}, 0},  // set but not a number: the second is not read
      {{{first, " \t"}, {second, " 7\n"}}, 7},
      {{{second, "9"}}, 9},
      {{{first, "-1"}}, 0},
      {{{first, "18446744073709551615"}}, 18446744073709551615u},
      {{{first, "18446744073709551616"}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(v19_cutover_height(env_of(c.vars)), c.want);
}

TEST(FirstGidxForHeight, PagesThroughTheSourceUntilTheHeightStarts) {
  ListSource source;
  source.records = chain_of(3000);
  // The height changes at gidx 2500, inside the third page, so the search has to pass two full
  // pages without a match and then pick an output from the middle of a page.
  for (OutputRecord& r : source.records) r.height = r.gidx < 2500 ? 40 : 41;
  auto found = find_first_gidx_for_height(&source, 41);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 2500u);
  // Pairs of start and count. The last request still asks for 1024 although only 952 outputs
  // remain from 2048 on, and no request follows once the height is found.
  EXPECT_EQ(source.range_calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1024}, {1024, 1024}, {2048, 1024}}));

  source.range_calls.clear();
  EXPECT_EQ(*find_first_gidx_for_height(&source, 0), 0u);
  EXPECT_TRUE(source.range_calls.empty());
  EXPECT_EQ(*find_first_gidx_for_height(&source, 42), 3000u);  // above the tip: the count
  EXPECT_EQ(error_of(find_first_gidx_for_height(nullptr, 1)).message(), "nil output source");
}

// A source whose count fails, as an unreachable node does.
class UnreachableSource final : public OutputSource {
 public:
  common::Result<std::uint64_t> get_out_count() override { return common::fail("connection refused"); }
  common::Result<std::optional<OutputRecord>> get_output_record(std::uint64_t) override {
    return common::fail("connection refused");
  }
  common::Result<OutputRange> get_outputs_range(std::uint64_t, std::uint64_t) override {
    return common::fail("connection refused");
  }
  common::Result<std::vector<std::optional<KeyImageSpend>>> get_key_image_spends(std::span<const Hash32>) override {
    return common::fail("connection refused");
  }
};

TEST_F(WalletStatusTest, ARescanThatCannotReachItsSourceDeletesNothing) {
  const SyncCheckpoint kept{.height = 9, .cumulative_output_count = 12};
  {
    OpenedWallet opened = wallet();
    ASSERT_TRUE(opened.store->put_discovered({owned(1, 2, 5), owned(7, 8, 5)}));
    ASSERT_TRUE(opened.store->set_checkpoint(kept));
  }
  UnreachableSource unreachable;
  // Height 0 would need no read to find its first gidx, yet a null source must still be refused
  // before anything is deleted.
  const SyncOutcome without_source = rescan(nullptr, 0);
  ASSERT_FALSE(without_source.status);
  EXPECT_EQ(without_source.status.error().message(), "nil output source");
  // From height 3 the reset would delete gidx 7 at height 8, so finding that row afterwards shows
  // that the reset never ran.
  const SyncOutcome failing = rescan(&unreachable, 3);
  ASSERT_FALSE(failing.status);
  EXPECT_EQ(failing.status.error().message(), "connection refused");
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{1, 7}));
  EXPECT_EQ(*wallet().store->get_checkpoint(), kept);
}

TEST_F(WalletStatusTest, ARescanDropsOutputsFromItsHeightAndFindsThemAgain) {
  ListSource source;
  source.records = chain_of(8);  // heights 1..8
  // Heights run one ahead of gidxs, so the wallet's own outputs are gidx 1 at height 2 and gidx 5
  // at height 6. A rescan from height 4 has to leave the first alone and find the second.
  make_ours(source.records[1]);
  make_ours(source.records[5]);
  {
    OpenedWallet opened = wallet();
    // A stale row at height 7 that the chain no longer holds, and a spent, older one whose flags stay.
    OwnedOutput spent = owned(1, 2, 5'000'000'000);
    spent.txid = source.records[1].txid;
    spent.is_spent = true;
    ASSERT_TRUE(opened.store->put_discovered({spent, owned(6, 7, 3)}));
  }
  const SyncOutcome rescanned = rescan(&source, 4);
  ASSERT_TRUE(rescanned.status) << rescanned.status.error().message();
  // Only gidx 5 is found: the scan starts at gidx 3, past gidx 1, and the stale row at gidx 6 is
  // deleted without coming back.
  EXPECT_EQ(rescanned.discovered, 1);
  EXPECT_EQ(calls_.front().gidx, 3u);  // the first output of height 4
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_TRUE(wallet().store->get_by_gidx(1).value()->is_spent);
  EXPECT_EQ(wallet().store->get_checkpoint()->cumulative_output_count, 8u);

  // Above the tip: the checkpoint moves to the source's count and nothing is found.
  calls_.clear();
  // No output reaches height 50, so the search gives the source's count, 8. No stored row is that
  // high either, so nothing is deleted and nothing is left to scan.
  const SyncOutcome beyond = rescan(&source, 50);
  ASSERT_TRUE(beyond.status);
  EXPECT_EQ(beyond.discovered, 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(wallet().store->get_checkpoint()->cumulative_output_count, 8u);
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{1, 5}));
}

// A rescan deletes outputs before it finds them again, spent ones coming back unspent: until one
// finishes, the report says so, and a rescan from higher up starts where the unfinished one did
// (otherwise the outputs between the two would never come back).
TEST_F(WalletStatusTest, AnInterruptedRescanIsReportedUntilOneFinishes) {
  ListSource source;
  source.records = chain_of(8);  // heights 1..8
  make_ours(source.records[1]);
  make_ours(source.records[5]);
  // A rescan from height 0 serves as the first full sync: it finds gidx 1 and 5 and, having
  // finished, leaves no mark.
  ASSERT_TRUE(rescan(&source, 0).status);
  EXPECT_EQ(held<std::string>(report(), "rescan"), "");

  // The reset from height 4 deletes gidx 5. The first batch then covers gidx 3 to 6 and fails at
  // 6, so the find at 5 is not stored either and only gidx 1 remains.
  const SyncOutcome interrupted = rescan(&source, 4, 6);
  ASSERT_FALSE(interrupted.status);
  EXPECT_EQ(held<std::string>(report(), "rescan"),
            "rescan incomplete: run ringwallet-rescan -from-height 4 again; until it finishes, spent outputs may "
            "count as spendable");
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{1}));

  calls_.clear();
  // Height 7 alone would start at gidx 6 and never bring back gidx 5. The stored mark lowers the
  // start to height 4, and finishing from there clears it.
  ASSERT_TRUE(rescan(&source, 7).status);
  EXPECT_EQ(calls_.front().gidx, 3u);  // from height 4, not 7
  EXPECT_EQ(owned_gidxs(), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(held<std::string>(report(), "rescan"), "");
}

// A transfer built to be sent by hand is listed for ten minutes after it was made; the others stay.
TEST_F(WalletStatusTest, AnUnsentBuildLeavesRecentSentAfterTenMinutes) {
  common::FakeClock clock(common::Time::from_unix(1'800'000'000));
  const std::int64_t now = clock.now().unix_seconds();
  // The ages are 600, 599, 7200 and 9000 seconds. At exactly 600 an unsent build is already gone,
  // at 599 it is still listed, and the two-hour-old pending entry stays because age does not
  // matter for its state.
  const std::pair<const char*, std::int64_t> entries[] = {
      {"built-unsent", now - 600}, {"built-unsent", now - 599}, {"pending", now - 7200}, {"built-unsent", now - 9000}};
  {
    OpenedWallet opened = wallet();
    for (std::size_t i = 0; i < std::size(entries); ++i) {
      SentTransaction sent;
      sent.txid = hash_of(static_cast<std::uint8_t>(0xB0 + i));
      sent.state = entries[i].first;
      sent.created_at = entries[i].second;
      // Falling update times put the entries in array order, so the two that stay are expected as
      // B1, then B2.
      sent.updated_at = now - static_cast<std::int64_t>(i);
      ASSERT_TRUE(opened.store->put_sent_transaction(sent));
    }
  }
  WalletOptions options;
  // The report must take its time from this clock, so the test calls ring_wallet_status itself;
  // the fixture's report() passes default options. The options hold only a pointer, and the clock
  // has to outlive the call.
  options.clock = &clock;
  auto made = ring_wallet_status(dir_.path(), options, params::empty_env());
  ASSERT_TRUE(made) << made.error().message();
  const auto recent = held<std::vector<StatusMap>>(*made, "recent_sent");
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(held<std::string>(recent[0], "txid"), common::to_hex(hash_of(0xB1)));
  EXPECT_EQ(held<std::string>(recent[1], "state"), "pending");
  // Only the pending entry counts. The unsent build is still listed but is not outgoing.
  EXPECT_EQ(held<std::int64_t>(*made, "pending_outgoing"), 1);
}

}  // namespace
}  // namespace tarvel::wallet
