/*
 * Checks the SQLite store of wallet outputs, sent-transaction journal, output claims and sync
 * state against real database files in temporary directories. Tests write through put_discovered
 * and the journal calls, read back through the list and get calls, and often open a second raw
 * connection to the same file, to see what is stored or to change rows behind the store's back.
 * Output flow runs from discovery, through a claim by mark_frozen and tracking by
 * record_sent_inputs, to a release or a recorded spend. Tests about competing builds open several
 * stores on one path, which share rows but hold different claim ids.
 */
#include "tarvel/wallet/store/sqlite_store.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/process_identity.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/wallet/keys/protection.h"
#include "tarvel/wallet/wallet_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

namespace fs = std::filesystem;

// Each store opened here gets this address, so where a test plays another wallet the difference
// lies in the protection key alone.
constexpr std::string_view kAddress = "tvlr1testwallet";

// The key is the same on each call, so a store opened later in a test can read what an earlier one
// sealed.
std::shared_ptr<const SecretProtection> test_protection() {
  std::array<std::uint8_t, 32> key{};
  key[0] = 42;
  return std::make_shared<const SecretProtection>(key);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory. The
// stores are locals of the test body and go before the random source, clock and directory they
// were opened with.
class WalletDatabase : public ::testing::Test {
 protected:
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
  // with EXPECT_TRUE and handed back as null. The error text is streamed only when that check
  // fails, when there is an error to read.
  std::unique_ptr<SQLiteStore> open_store() {
    auto store = SQLiteStore::open(path(), test_protection(), std::string(kAddress), &random_, clock_);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // Gives the same file on each call within a test, which is how several stores and raw
  // connections come to share one database.
  fs::path path() const { return temp_.path() / "ringwallet.sqlite"; }

  common::testing::TempDir temp_;
  testing::CountingRandom random_;
  // Stands still until a test advances it, so stamps can be compared exactly: updated_at and
  // claimed_at are expected to be 1'800'000'000.
  common::FakeClock clock_{common::Time::from_unix(1'800'000'000)};
};

// Repeats one byte through the whole hash, so hash_of(0xCD) reads as CD thirty-two times in hex.
// Different bytes give different txids.
Hash32 hash_of(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

common::WipedBytes wiped(std::size_t n, std::uint8_t b) { return common::WipedBytes(n, b); }

// Builds an output with all its spend material. The fields are filled with different bytes, so a
// value read from the wrong column shows up. tx_pub_key and one_time_pub_key stay unset, and the
// secret sizes are the ones the summaries test asks for as complete.
OwnedOutput output(std::uint64_t gidx, std::uint64_t height = 10, std::uint64_t amount = 100) {
  OwnedOutput o;
  o.gidx = gidx;
  o.txid = hash_of(static_cast<std::uint8_t>(gidx));
  o.height = height;
  o.vout = 1;
  o.amount = amount;
  o.commitment = hash_of(0xC0);
  o.shared_secret = hash_of(0x5A);
  o.one_time_priv = wiped(32, 0x11);
  // Tied to gidx so that outputs in one test do not collide on the key image: gidx 3 gives 32
  // bytes of 0x83, the value the rediscovery test expects back.
  o.key_image = common::Bytes(32, static_cast<std::uint8_t>(0x80 + gidx));
  o.memo = "memo";
  o.murok_v3 = true;
  o.murok_asset_id = hash_of(0xA5);
  o.murok_raw_commitment = common::Bytes(2069, 0x22);
  o.murok_spend_secret = wiped(2064, 0x33);
  o.murok_same_witness_seed = wiped(32, 0x44);
  o.murok_masking_seed = wiped(32, 0x55);
  o.murok_encrypted_note = common::Bytes(300, 0x66);
  return o;
}

// Writes one output, reads it back field by field, then looks at the same row from outside the
// store and through a store with a different key.
TEST_F(WalletDatabase, OutputsRoundTripWithSecretsSealedAtRest) {
  auto store = open_store();
  OwnedOutput written = output(7);
  // Five bytes rather than 32, to show that a key which is present comes back at its own length,
  // unlike the absent one_time_pub_key below.
  written.tx_pub_key = common::Bytes(5, 9);
  ASSERT_TRUE(store->put_discovered({written}).has_value());
  auto listed = store->list_spendable();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const OwnedOutput& read = listed->front();
  EXPECT_EQ(read.txid, written.txid);
  EXPECT_EQ(read.shared_secret, written.shared_secret);
  EXPECT_EQ(read.one_time_priv, written.one_time_priv);
  EXPECT_EQ(read.murok_spend_secret, written.murok_spend_secret);
  EXPECT_EQ(read.murok_same_witness_seed, written.murok_same_witness_seed);
  EXPECT_EQ(read.murok_masking_seed, written.murok_masking_seed);
  EXPECT_EQ(read.murok_raw_commitment, written.murok_raw_commitment);
  EXPECT_EQ(read.murok_asset_id, written.murok_asset_id);
  EXPECT_EQ(read.key_image, written.key_image);
  EXPECT_EQ(read.tx_pub_key, written.tx_pub_key);
  EXPECT_EQ(read.one_time_pub_key, common::Bytes(32, 0));  // absent keys are stored as 32 zero bytes
  EXPECT_EQ(read.memo, "memo");
  EXPECT_TRUE(read.murok_v3);

  // No secret column holds its plain value.
  SQLite::Database raw(path().string());
  SQLite::Statement query(raw,
                          "SELECT shared_secret, one_time_priv, murok_spend_secret, murok_same_witness_seed, "
                          "murok_masking_seed FROM outputs");
  ASSERT_TRUE(query.executeStep());
  // One pass for each of the five selected columns, which SQLiteCpp numbers from 0.
  for (int i = 0; i < 5; ++i) {
    // The length has to come from getBytes, since a sealed blob may hold zero bytes and has no
    // terminator.
    const std::string stored(static_cast<const char*>(query.getColumn(i).getBlob()), query.getColumn(i).getBytes());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << i;
  }
  // Another wallet's protection cannot open them.
  std::array<std::uint8_t, 32> other_key{};
  // Opening with a different key succeeds, because the key is first put to use when sealed values
  // are read. The failure is expected from list_spendable.
  auto other = SQLiteStore::open(path(), std::make_shared<const SecretProtection>(other_key), std::string(kAddress));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->list_spendable().has_value());
}

// Puts unsealed bytes over two sealed columns and expects them back unchanged. One lands in a
// variable-length secret and the other in a fixed-size hash, so both ways of reading a secret are
// covered.
TEST_F(WalletDatabase, PlainSecretsOfOlderVersionsStillRead) {
  auto store = open_store();
  ASSERT_TRUE(store->put_discovered({output(1)}).has_value());
  {
    // SQLiteCpp opens read-only unless told otherwise, so the update needs the flag. The block
    // closes this connection before the store reads.
    SQLite::Database raw(path().string(), SQLite::OPEN_READWRITE);
    const std::array<std::uint8_t, 32> plain_seed = [] {
      std::array<std::uint8_t, 32> s;
      s.fill(0x77);
      return s;
    }();
    // No WHERE clause is needed, as the table holds one row. Bind positions count from 1, unlike
    // the result columns.
    SQLite::Statement update(raw, "UPDATE outputs SET murok_masking_seed = ?, shared_secret = ?");
    update.bind(1, plain_seed.data(), 32);
    update.bind(2, plain_seed.data(), 32);
    update.exec();
  }
  auto listed = store->list_spendable();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->front().murok_masking_seed, wiped(32, 0x77));
  EXPECT_EQ(listed->front().shared_secret, hash_of(0x77));
}

// Discovers the same output twice and checks how the second version merges into the stored row.
// The rules differ by field: some stored values win, some are kept only while the new one is
// empty, and the rest are replaced.
TEST_F(WalletDatabase, RediscoveryKeepRules) {
  // stored changes the first version written, fresh the second, and check looks at the row left
  // after both. The lambdas capture nothing, so plain function pointers can hold them.
  struct Case {
    const char* name;
    void (*stored)(OwnedOutput&);
    void (*fresh)(OwnedOutput&);
    void (*check)(const OwnedOutput&);
  };
  const Case cases[] = {
      {"a known spend is never forgotten and a spent row never frozen",
       [](OwnedOutput& o) {
         // The second version of this case reports no spend and asks for a freeze. The stored
         // flag, height 50 and spender must outlast it, and the freeze must not be taken up.
         o.is_spent = true;
         o.spent_at_height = 50;
         o.spent_by_txid = hash_of(0xEE);
       },
       [](OwnedOutput& o) { o.is_frozen = true; },
       [](const OwnedOutput& o) {
         EXPECT_TRUE(o.is_spent);
         EXPECT_FALSE(o.is_frozen);
         EXPECT_EQ(o.spent_at_height, 50u);
         EXPECT_EQ(o.spent_by_txid, hash_of(0xEE));
       }},
      {"a spend without a stored height takes the new one",
       [](OwnedOutput& o) { o.is_spent = true; },
       [](OwnedOutput& o) {
         // Sets the height and spender without touching is_spent, so the merged row takes its
         // spent flag from the stored version and its height from the new one.
         o.spent_at_height = 60;
         o.spent_by_txid = hash_of(0xDD);
       },
       [](const OwnedOutput& o) {
         EXPECT_TRUE(o.is_spent);
         EXPECT_EQ(o.spent_at_height, 60u);
         EXPECT_EQ(o.spent_by_txid, hash_of(0xDD));
       }},
      {"a new spend marks the row and unfreezes it",
       [](OwnedOutput& o) { o.is_frozen = true; },
       [](OwnedOutput& o) { o.is_spent = true; },
       [](const OwnedOutput& o) {
         EXPECT_TRUE(o.is_spent);
         EXPECT_FALSE(o.is_frozen);
       }},
      {"a stored freeze stays",
       [](OwnedOutput& o) { o.is_frozen = true; },
       [](OwnedOutput&) {},
       [](const OwnedOutput& o) { EXPECT_TRUE(o.is_frozen); }},
      {"empty secrets, key image and memo keep the stored ones",
       [](OwnedOutput&) {},
       [](OwnedOutput& o) {
         // Empties each field the store is to treat as not known this time. The expected values in
         // the check are the fillers of output(3), among them key image bytes 0x80 + 3 = 0x83.
         o.one_time_priv.clear();
         o.key_image.clear();
         o.memo.clear();
         o.murok_raw_commitment.clear();
         o.murok_spend_secret.clear();
         o.murok_same_witness_seed.clear();
         o.murok_masking_seed.clear();
         o.murok_encrypted_note.clear();
         o.murok_v3 = false;
       },
       [](const OwnedOutput& o) {
         EXPECT_EQ(o.one_time_priv, wiped(32, 0x11));
         EXPECT_EQ(o.key_image, common::Bytes(32, 0x83));
         EXPECT_EQ(o.memo, "memo");
         EXPECT_EQ(o.murok_raw_commitment.size(), 2069u);
         EXPECT_EQ(o.murok_spend_secret, wiped(2064, 0x33));
         EXPECT_EQ(o.murok_same_witness_seed, wiped(32, 0x44));
         EXPECT_EQ(o.murok_masking_seed, wiped(32, 0x55));
         EXPECT_EQ(o.murok_encrypted_note.size(), 300u);
         EXPECT_TRUE(o.murok_v3);
       }},
      {"non-empty new values replace the stored ones",
       [](OwnedOutput&) {},
       [](OwnedOutput& o) {
         // The amount has no empty form to fall back from, so 555 simply replaces the 100 that
         // output() sets.
         o.memo = "new";
         o.murok_spend_secret = wiped(2064, 0x99);
         o.amount = 555;
       },
       [](const OwnedOutput& o) {
         EXPECT_EQ(o.memo, "new");
         EXPECT_EQ(o.murok_spend_secret, wiped(2064, 0x99));
         EXPECT_EQ(o.amount, 555u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database. All of them use gidx 3, so in a shared file a spend or
    // freeze left by one case would be merged into the next.
    common::testing::TempDir temp;
    auto store = SQLiteStore::open(temp.path() / "db", test_protection(), std::string(kAddress));
    ASSERT_TRUE(store.has_value());
    OwnedOutput stored = output(3);
    c.stored(stored);
    ASSERT_TRUE((*store)->put_discovered({stored}).has_value());
    // Starts from the same output(3) as the stored version, so the two writes differ only in what
    // the case changes.
    OwnedOutput fresh = output(3);
    c.fresh(fresh);
    ASSERT_TRUE((*store)->put_discovered({fresh}).has_value());
    // Lists spent and frozen rows as well, which list_spendable leaves out, so one read serves all
    // the cases. The row count of 1 shows that the second write merged instead of adding a row.
    auto rows = (*store)->list_recent_outputs(0);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    c.check(rows->front());
  }
}

// Follows four outputs through the lists: two free ones without key images, one frozen, and one
// both spent and frozen. Then claims, releases and a spend move them about.
TEST_F(WalletDatabase, OutputsWithoutKeyImagesCoexistAndListsFilter) {
  auto store = open_store();
  OwnedOutput a = output(1, 5, 10), b = output(2, 6, 20), c = output(3, 7, 40), d = output(4, 8, 80);
  // The key image column is UNIQUE. SQLite accepts many NULLs in such a column but not two equal
  // empty blobs, so a and b can be stored together only if a missing key image is written as NULL.
  a.key_image.clear();
  b.key_image.clear();
  c.is_frozen = true;
  d.is_spent = true;
  // Spent as well as frozen: d must be missing from the unspent summaries and from the frozen
  // list, where being spent outweighs the freeze.
  d.is_frozen = true;
  ASSERT_TRUE(store->put_discovered({a, b, c, d}).has_value());
  // Asks the store afresh on each call, so the two comparisons below show the marks before and
  // after the claims.
  const auto frozen_flags = [&] {
    std::vector<std::pair<std::uint64_t, bool>> flags;
    // Held in a named vector because value() on a temporary result refers into that temporary,
    // which a range-for written directly over it would not keep alive before C++23.
    const std::vector<OutputSummary> summaries = store->list_unspent_summaries({}).value();
    for (const OutputSummary& summary : summaries) {
      flags.emplace_back(summary.gidx, summary.is_frozen);
    }
    return flags;
  };
  EXPECT_EQ(frozen_flags(), (std::vector<std::pair<std::uint64_t, bool>>{{1, false}, {2, false}, {3, true}}));
  EXPECT_EQ(store->list_spendable()->size(), 2u);
  EXPECT_TRUE(store->list_spendable()->front().key_image.empty());
  ASSERT_EQ(store->list_frozen()->size(), 1u);
  EXPECT_EQ(store->list_frozen()->front().gidx, 3u);
  // A limit of 2 returns the newest rows first, so gidx 4 leads although it is spent. The negative
  // limit below returns all four.
  const auto recent = *store->list_recent_outputs(2);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].gidx, 4u);
  EXPECT_EQ(store->list_recent_outputs(-1)->size(), 4u);

  // Outputs 1 and 2 are claimed by this store and 2 is let go again. Output 3 got its mark from
  // discovery, so the release call succeeds and leaves it frozen.
  ASSERT_TRUE(store->mark_frozen(1).has_value());
  ASSERT_TRUE(store->mark_frozen(2).has_value());
  ASSERT_TRUE(store->release_own_claim(2).has_value());
  ASSERT_TRUE(store->release_own_claim(3).has_value());  // frozen, but by no claim of this store
  EXPECT_EQ(frozen_flags(), (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {2, false}, {3, true}}));
  // Finds the row by key image alone and returns how many rows it marked. A frozen output can
  // still be marked spent.
  EXPECT_EQ(*store->mark_key_image_spent(c.key_image, hash_of(0xAB), 99), 1);
  const auto spent = *store->get_by_gidx(3);
  ASSERT_TRUE(spent.has_value());
  EXPECT_TRUE(spent->is_spent);
  EXPECT_EQ(spent->spent_at_height, 99u);
  EXPECT_EQ(spent->spent_by_txid, hash_of(0xAB));
  // An unknown gidx is a successful read with an empty optional. The outer result is kept for
  // errors of the database or of the row.
  EXPECT_FALSE(store->get_by_gidx(77)->has_value());
}

// A damaged row fails every read of whole rows that meets it, naming the row, instead of coming back
// altered; the summaries, which read neither column, still list it.
TEST_F(WalletDatabase, DamagedRowsFailTheReadsThatMeetThem) {
  auto store = open_store();
  // Each statement damages one column. The txid is valid hex but only two bytes long, and the
  // commitments are tried on either side of the right length, at 2 and at 33 bytes.
  const struct {
    const char* damage;
    std::string error;
  } cases[] = {
      {"UPDATE outputs SET txid = 'abcd'", "bad txid encoding for gidx=9"},
      {"UPDATE outputs SET commitment = x'0102'", "bad commitment length for gidx=9: 2"},
      {"UPDATE outputs SET commitment = zeroblob(33)", "bad commitment length for gidx=9: 33"},
  };
  // Hides the imported error_of within this test. It turns a success into the text "no error", so
  // a read that wrongly succeeds shows up as a plain mismatch of strings.
  const auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error().message(); };
  // Stays open next to the store for the whole test. Each exec commits on its own, so the store's
  // next read sees the damage.
  SQLite::Database raw(path().string(), SQLite::OPEN_READWRITE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    ASSERT_TRUE(store->put_discovered({output(9)}).has_value());  // rewrites the row whole
    raw.exec(c.damage);
    EXPECT_EQ(error_of(store->list_spendable()), c.error);
    EXPECT_EQ(error_of(store->get_by_gidx(9)), c.error);
    EXPECT_EQ(store->list_unspent_summaries({}).value().size(), 1u);
  }

  // A journal that cannot be read is an error, not a journal without the txid.
  raw.exec("DROP TABLE sent_transactions");
  EXPECT_EQ(error_of(store->is_known_sent_tx(hash_of(1))), "no such table: sent_transactions");
}

// Completeness comes from the stored lengths alone: a sealed value that does not open still counts
// (the send path finds it), a value of another size does not, and a plain value of older versions
// counts at its size.
TEST_F(WalletDatabase, UnspentSummariesJudgeSpendMaterialByStoredLength) {
  // The same lengths output() produces, so an unchanged output counts as complete and each case
  // can spoil one thing.
  const SpendMaterialSizes sizes{.raw_commitment = 2069, .spend_secret = 2064, .same_witness_seed = 32,
                                 .masking_seed = 32};
  // Each change starts from a complete output. Sizes are missed from below, from above and by
  // being empty, since the length must match exactly.
  const struct {
    const char* name;
    std::function<void(OwnedOutput&)> change;
    bool complete;
  } cases[] = {
      {"sealed, every size right", [](OwnedOutput&) {}, true},
      {"not version 3", [](OwnedOutput& o) { o.murok_v3 = false; }, false},
      {"raw commitment a byte short", [](OwnedOutput& o) { o.murok_raw_commitment.resize(2068); }, false},
      {"spend secret a byte short", [](OwnedOutput& o) { o.murok_spend_secret.resize(2063); }, false},
      {"same-witness seed a byte long", [](OwnedOutput& o) { o.murok_same_witness_seed.resize(33); }, false},
      {"no masking seed", [](OwnedOutput& o) { o.murok_masking_seed.clear(); }, false},
  };
  auto store = open_store();
  std::vector<OwnedOutput> outputs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The gidx runs from 1 and the amount from 100, so the summary at position i belongs to case
    // i: position 2 is gidx 3 with amount 102.
    outputs.push_back(output(i + 1, 10, 100 + i));
    cases[i].change(outputs.back());
  }
  // Written with the others but expected to be left out, so seven outputs go in and six summaries
  // come back.
  OwnedOutput spent = output(30);
  spent.is_spent = true;
  outputs.push_back(spent);
  ASSERT_TRUE(store->put_discovered(outputs).has_value());
  auto summaries = store->list_unspent_summaries(sizes);
  ASSERT_TRUE(summaries.has_value()) << summaries.error().message();
  ASSERT_EQ(summaries->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*summaries)[i].gidx, i + 1);
    EXPECT_EQ((*summaries)[i].amount, 100 + i);
    EXPECT_FALSE((*summaries)[i].is_frozen);
    EXPECT_EQ((*summaries)[i].complete, cases[i].complete);
  }

  // A plain seed of an older version, and values sealed under another wallet's key.
  {
    SQLite::Database raw(path().string(), SQLite::OPEN_READWRITE);
    // zeroblob(32) is an unsealed value of exactly the masking seed's size, so output 1 must still
    // count as complete.
    raw.exec("UPDATE outputs SET murok_masking_seed = zeroblob(32) WHERE gidx = 1");
  }
  std::array<std::uint8_t, 32> other_key{};
  auto other = SQLiteStore::open(path(), std::make_shared<const SecretProtection>(other_key), std::string(kAddress));
  ASSERT_TRUE(other.has_value());
  // Written through the store with the other key. Its gidx of 20 sorts after the six cases, which
  // is why it is looked for at the back of the list.
  ASSERT_TRUE((*other)->put_discovered({output(20)}).has_value());
  summaries = store->list_unspent_summaries(sizes);
  ASSERT_TRUE(summaries.has_value());
  EXPECT_TRUE(summaries->front().complete);
  EXPECT_EQ(summaries->back().gidx, 20u);
  EXPECT_TRUE(summaries->back().complete);
  // Reading whole outputs has to open the secrets, so the row sealed under the other key fails the
  // entire list although its summary was complete.
  EXPECT_FALSE(store->list_spendable().has_value());
}

// The reset takes in the given height itself: with 10, the output at height 10 goes and the one at
// height 5 stays with its freeze. The checkpoint falls back to its default, while the sent
// transaction and its tracked inputs remain.
TEST_F(WalletDatabase, ResetFromHeightKeepsLowerOutputsAndTheJournal) {
  auto store = open_store();
  OwnedOutput low = output(1, 5), high = output(2, 10);
  low.is_frozen = true;
  ASSERT_TRUE(store->put_discovered({low, high}).has_value());
  ASSERT_TRUE(store->set_checkpoint({10, 3, hash_of(1)}).has_value());
  SentTransaction sent;
  sent.txid = hash_of(0x51);
  sent.recipient_address = "tvlr1r";
  ASSERT_TRUE(store->put_sent_transaction(sent).has_value());
  ASSERT_TRUE(store->record_sent_inputs(sent.txid, {low}).has_value());

  ASSERT_TRUE(store->reset_from_height(10).has_value());
  const auto rows = *store->list_recent_outputs(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_frozen);
  EXPECT_EQ(*store->get_checkpoint(), SyncCheckpoint{});
  EXPECT_TRUE(store->is_known_sent_tx(sent.txid).value());
  EXPECT_EQ(store->list_tracked_inputs(sent.txid)->size(), 1u);
}

TEST_F(WalletDatabase, CheckpointIsA48ByteRecord) {
  auto store = open_store();
  // A database without a checkpoint reads as a default one, not as an error.
  EXPECT_EQ(*store->get_checkpoint(), SyncCheckpoint{});
  // The eight bytes of the height all differ, so a wrong byte order could not pass unseen:
  // 0x0102030405060708 must be stored as 08 07 06 05 04 03 02 01.
  const SyncCheckpoint checkpoint{0x0102030405060708, 9, hash_of(0xCD)};
  ASSERT_TRUE(store->set_checkpoint(checkpoint).has_value());
  EXPECT_EQ(*store->get_checkpoint(), checkpoint);
  SQLite::Database raw(path().string(), SQLite::OPEN_READWRITE);
  SQLite::Statement query(raw, "SELECT hex(v) FROM metadata WHERE k = 'sync_checkpoint'");
  ASSERT_TRUE(query.executeStep());
  std::string want = "0807060504030201" "0900000000000000";  // height, then output count, little-endian
  for (int i = 0; i < 32; ++i) want += "CD";
  // 8 bytes of height, 8 of output count and 32 of hash make the 48, or 96 hex digits.
  EXPECT_EQ(query.getColumn(0).getString(), want);
  // A record of another length must fail the read with that length named, rather than be taken for
  // a missing checkpoint.
  raw.exec("UPDATE metadata SET v = x'0102' WHERE k = 'sync_checkpoint'");
  EXPECT_EQ(error_of(store->get_checkpoint()).message(), "bad checkpoint length: 2");
}

TEST_F(WalletDatabase, JournalDefaultsLookupsAndTrackedInputs) {
  auto store = open_store();
  SentTransaction first;
  first.txid = hash_of(1);
  first.recipient_address = "tvlr1a";
  first.idempotency_key = "key-1";
  first.updated_at = 100;
  // Copies the idempotency key along with the rest, so two journal entries share key-1 and the
  // lookup has to choose. It is expected to return this one, updated at 200 against 100.
  SentTransaction second = first;
  second.txid = hash_of(2);
  second.updated_at = 200;
  second.state = "pending";
  ASSERT_TRUE(store->put_sent_transaction(first).has_value());
  ASSERT_TRUE(store->put_sent_transaction(second).has_value());

  // Blanks and line ends around the key are trimmed before the lookup. A key of nothing but
  // blanks, tried below, finds no entry.
  auto found = store->find_sent_transaction_by_idempotency_key("  key-1 \n");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->txid, second.txid);
  EXPECT_FALSE(store->find_sent_transaction_by_idempotency_key(" \t")->has_value());
  EXPECT_FALSE(store->find_sent_transaction_by_idempotency_key("other")->has_value());

  // The latest update comes first, so index 1 is the entry updated at 100. It was given no
  // created_at and took its updated_at instead.
  const auto all = *store->list_sent_transactions(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].state, "built");  // an empty state is stored as built
  EXPECT_EQ(all[1].created_at, 100);
  EXPECT_EQ(store->list_sent_transactions(1)->size(), 1u);

  // Stamps the entry with the store's clock. 1'800'000'000 is later than 200, so this entry moves
  // to the head and is the one a list of length 1 returns.
  ASSERT_TRUE(store->update_sent_transaction_state(first.txid, "rejected", "gone", "boom").has_value());
  const auto updated = *store->list_sent_transactions(1);
  EXPECT_EQ(updated[0].state, "rejected");
  EXPECT_EQ(updated[0].updated_at, 1'800'000'000);
  EXPECT_FALSE(store->is_known_sent_tx(hash_of(3)).value());

  OwnedOutput input = output(5);
  input.is_spent = true;
  input.spent_at_height = 40;
  OwnedOutput other = output(6);
  ASSERT_TRUE(store->put_discovered({input, other}).has_value());
  ASSERT_TRUE(store->mark_frozen(other.gidx).has_value());
  ASSERT_TRUE(store->record_sent_inputs(first.txid, {input, other}).has_value());
  // Recording an empty list must not wipe what is already tracked: both inputs are still listed
  // afterwards.
  ASSERT_TRUE(store->record_sent_inputs(first.txid, {}).has_value());
  const auto tracked = *store->list_tracked_inputs(first.txid);
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].amount, 100u);
  EXPECT_TRUE(tracked[0].is_frozen);
  EXPECT_EQ(*store->clear_tracked_inputs_frozen(first.txid), 1);  // the unspent one only
  // Counts both inputs, including the one that was spent before.
  EXPECT_EQ(*store->mark_tracked_inputs_spent(first.txid, 0), 2);
  EXPECT_EQ(store->get_by_gidx(5)->value().spent_at_height, 40u);  // height 0 keeps a stored height
  EXPECT_EQ(store->get_by_gidx(6)->value().spent_at_height, 0u);
  ASSERT_TRUE(store->delete_tracked_inputs(first.txid).has_value());
  EXPECT_TRUE(store->list_tracked_inputs(first.txid)->empty());
}

// The sends the chain mined lately are read from the spends the wallet recorded above a height: each
// journal entry once, at the greatest height one of its spends was recorded at, lowest first; a spend
// by a transaction the journal does not hold, or recorded at that height or below, is left out. The
// height they were settled to starts at 0 and is kept.
TEST_F(WalletDatabase, SendsSpendingAboveAHeightAreReadOncePerEntry) {
  auto store = open_store();
  for (std::uint8_t n : {1, 2, 3}) {
    SentTransaction sent;
    sent.txid = hash_of(n);
    sent.recipient_address = "tvlr1a";
    // Entry 1 is rejected, yet it must be listed below: the recorded spends decide, not the
    // journal state.
    sent.state = n == 1 ? "rejected" : "confirmed";
    ASSERT_TRUE(store->put_sent_transaction(sent).has_value());
  }
  ASSERT_TRUE(store->put_discovered({output(1), output(2), output(3), output(4), output(5)}).has_value());
  // Worked through for a height of 40: hash 1 has spends at 50 and 55 and is listed once at 55,
  // hash 2 is listed at 52, hash 3 at 40 is not above the limit, and hash 9 has no journal entry.
  // The order is therefore 52, then 55.
  ASSERT_TRUE(store
                  ->record_chain_spends({}, {{.gidx = 1, .height = 50, .txid = hash_of(1)},
                                             {.gidx = 2, .height = 55, .txid = hash_of(1)},
                                             {.gidx = 3, .height = 52, .txid = hash_of(2)},
                                             {.gidx = 4, .height = 40, .txid = hash_of(3)},
                                             {.gidx = 5, .height = 60, .txid = hash_of(9)}})
                  .has_value());
  const auto spending = *store->list_sends_spending_above(40);
  ASSERT_EQ(spending.size(), 2u);
  EXPECT_EQ(spending[0].entry.txid, hash_of(2));
  EXPECT_EQ(spending[0].height, 52u);
  EXPECT_EQ(spending[1].entry.txid, hash_of(1));
  EXPECT_EQ(spending[1].entry.state, "rejected");
  EXPECT_EQ(spending[1].height, 55u);
  EXPECT_TRUE(store->list_sends_spending_above(55)->empty());

  EXPECT_EQ(store->settled_spends_height().value(), 0u);
  ASSERT_TRUE(store->set_settled_spends_height(55).has_value());
  // Read through a second store, which shows that the height lives in the database and not in the
  // object that set it.
  EXPECT_EQ(open_store()->settled_spends_height().value(), 55u);
}

// The schema, as SQLite records it, to compare two opens.
std::string schema_of(const fs::path& path) {
  SQLite::Database raw(path.string());
  std::string schema;
  // Ordering by name makes the text independent of creation order. SQLite records no SQL for the
  // indexes it makes itself for UNIQUE and PRIMARY KEY, so COALESCE turns that NULL into an empty
  // string.
  SQLite::Statement query(raw, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  while (query.executeStep()) {
    schema += query.getColumn(0).getString() + " " + query.getColumn(1).getString() + " " +
              query.getColumn(2).getString() + "\n";
  }
  return schema;
}

// Builds a database with fewer columns by hand, lets the store migrate it, then opens it again and
// expects the schema text to stay the same.
TEST_F(WalletDatabase, OldSchemaGainsTheAddedColumnsOnce) {
  {
    SQLite::Database old(path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Both rows are there to meet the migration. The output's empty key image must become NULL,
    // and the journal txid of 64 letters b is the hex form of 32 bytes of 0xbb, the value looked
    // up below.
    old.exec(
        "CREATE TABLE outputs (gidx INTEGER PRIMARY KEY, txid TEXT NOT NULL, height INTEGER NOT NULL, vout INTEGER "
        "NOT NULL, amount INTEGER NOT NULL, commitment BLOB NOT NULL, tx_pub_key BLOB NOT NULL, one_time_pub_key "
        "BLOB NOT NULL, shared_secret BLOB NOT NULL, one_time_priv BLOB, key_image BLOB UNIQUE, is_change INTEGER "
        "NOT NULL DEFAULT 0, is_spent INTEGER NOT NULL DEFAULT 0, spent_at_height INTEGER NOT NULL DEFAULT 0, "
        "spent_by_txid TEXT, is_frozen INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE sent_transactions (txid TEXT PRIMARY KEY, recipient_address TEXT NOT NULL, sent_amount "
        "INTEGER NOT NULL, fee INTEGER NOT NULL);"
        "CREATE TABLE sent_inputs (txid TEXT NOT NULL, gidx INTEGER NOT NULL, key_image BLOB, "
        "PRIMARY KEY (txid, gidx));"
        "INSERT INTO outputs (gidx, txid, height, vout, amount, commitment, tx_pub_key, one_time_pub_key, "
        "shared_secret, key_image) VALUES (1, '" +
        std::string(64, 'a') +
        "', 1, 0, 5, x'00', x'00', x'00', x'00', x'');"
        "INSERT INTO sent_transactions (txid, recipient_address, sent_amount, fee) VALUES ('" +
        std::string(64, 'b') + "', 'r', 5, 1);");
  }
  auto store = open_store();
  ASSERT_NE(store, nullptr);
  // An entry of the older journal reads as never reopened.
  Hash32 old_txid;
  old_txid.fill(0xbb);
  const auto old_entry = store->find_sent_transaction(old_txid).value();
  ASSERT_TRUE(old_entry.has_value());
  EXPECT_EQ(old_entry->reopened_at, 0);
  // Closes the store, so that the schema is read from the file after its connection is gone.
  store.reset();
  const std::string migrated = schema_of(path());
  // SQLite keeps each column definition as text in the table's SQL, so a search for it checks type
  // and default together with the name.
  for (const char* column :
       {"memo_text TEXT NOT NULL DEFAULT ''", "murok_v3 INTEGER NOT NULL DEFAULT 0", "murok_encrypted_note BLOB",
        "idempotency_key TEXT NOT NULL DEFAULT ''", "state TEXT NOT NULL DEFAULT 'built'",
        "updated_at INTEGER NOT NULL DEFAULT 0", "frozen_at INTEGER NOT NULL DEFAULT 0",
        "frozen_by TEXT NOT NULL DEFAULT ''", "rebroadcast_at INTEGER NOT NULL DEFAULT 0",
        "rebroadcasts INTEGER NOT NULL DEFAULT 0", "frozen_claim TEXT NOT NULL DEFAULT ''",
        "claim TEXT NOT NULL DEFAULT ''", "at_once_rebroadcast_at INTEGER NOT NULL DEFAULT 0",
        "reopened_at INTEGER NOT NULL DEFAULT 0"}) {
    EXPECT_NE(migrated.find(column), std::string::npos) << column;
  }
  EXPECT_NE(migrated.find("idx_sent_transactions_idempotency_key"), std::string::npos);
  // SQLite refuses to add a column that exists, so the second open succeeds only if the migration
  // first looks at what is there.
  ASSERT_NE(open_store(), nullptr);
  EXPECT_EQ(schema_of(path()), migrated);
  SQLite::Database raw(path().string());
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(1) FROM outputs WHERE key_image IS NULL").getInt(), 1);  // '' became NULL
  // The old outputs table has 16 columns and gains 11. The journal goes from 4 to 16, and
  // sent_inputs from 3 to 4. The last count matters because the text of its claim column is also
  // found inside frozen_claim.
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(1) FROM pragma_table_info('outputs')").getInt(), 27);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(1) FROM pragma_table_info('sent_inputs')").getInt(), 4);
  EXPECT_EQ(raw.execAndGet("SELECT COUNT(1) FROM pragma_table_info('sent_transactions')").getInt(), 16);
  // WAL mode is recorded in the database file, so a new raw connection reports it without setting
  // it.
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

}  // namespace
}  // namespace tarvel::wallet

namespace tarvel::wallet {
namespace {

// Two builds on two connections list the same output; only one of them may claim it.
TEST_F(WalletDatabase, ConcurrentClaimsOfOneOutputHaveOneWinner) {
  // Each store has its own connection and claim id, so the two compete through the database alone,
  // as separate builds would.
  auto first = open_store();
  auto second = open_store();
  OwnedOutput spent = output(2);
  spent.is_spent = true;
  ASSERT_TRUE(first->put_discovered({output(1), spent}).has_value());
  ASSERT_EQ(first->list_spendable()->size(), 1u);
  ASSERT_EQ(second->list_spendable()->size(), 1u);

  // Atomic because either thread may add to it. The losses need no lock, as each thread writes its
  // own slot, and both slots exist before the threads start.
  std::atomic<int> winners = 0;
  std::vector<std::string> losses(2);
  {
    // A jthread joins when destroyed, so the end of the block waits for both claims before winners
    // and losses are read.
    std::jthread a([&] {
      if (auto claim = first->mark_frozen(1)) ++winners; else losses[0] = claim.error().message();
    });
    std::jthread b([&] {
      if (auto claim = second->mark_frozen(1)) ++winners; else losses[1] = claim.error().message();
    });
  }
  EXPECT_EQ(winners.load(), 1);
  // The winner's slot stays empty, so the joined text equals one message exactly when one claim
  // was refused.
  EXPECT_EQ(losses[0] + losses[1], "output is already frozen or spent: gidx=1");
  // A spent or unknown output cannot be claimed either. Only the winner's release lets go of the
  // claim; a released output can be claimed again.
  EXPECT_TRUE(error_of(first->mark_frozen(2)).is(kOutputNotClaimableError));
  EXPECT_TRUE(error_of(first->mark_frozen(99)).is(kOutputNotClaimableError));
  // An empty first slot means the first store won.
  SQLiteStore& winner = losses[0].empty() ? *first : *second;
  SQLiteStore& loser = losses[0].empty() ? *second : *first;
  // Releasing a claim one does not hold is no error. That it changed nothing shows in the next
  // line, where the output still cannot be claimed.
  ASSERT_TRUE(loser.release_own_claim(1).has_value());
  EXPECT_TRUE(error_of(loser.mark_frozen(1)).is(kOutputNotClaimableError));
  ASSERT_TRUE(winner.release_own_claim(1).has_value());
  EXPECT_TRUE(loser.mark_frozen(1).has_value());
}

// A claim says when and by which process it was made, which journal entries track its output, and
// is released only as it was made: a release that comes late never ends a newer claim.
TEST_F(WalletDatabase, AClaimCarriesItsTimeProcessAndJournal) {
  auto store = open_store();
  OwnedOutput older = output(2);
  older.is_frozen = true;  // frozen by a version whose claims said nothing of themselves
  ASSERT_TRUE(store->put_discovered({output(1), older, output(3)}).has_value());
  ASSERT_TRUE(store->mark_frozen(1).has_value());
  SentTransaction sent;
  sent.txid = hash_of(0x71);
  sent.state = "pending";
  ASSERT_TRUE(store->put_sent_transaction(sent).has_value());
  ASSERT_TRUE(store->record_sent_inputs(sent.txid, {output(1)}).has_value());
  // Tracks the input under a txid that has no journal entry, which must not turn up in the claim's
  // journal list.
  ASSERT_TRUE(store->record_sent_inputs(hash_of(0x72), {output(1)}).has_value());  // never journaled

  // Output 3 is not frozen and is left out. Output 2 is listed with time 0 and empty strings, the
  // form of a mark that carries no details.
  const auto claims = *store->list_frozen_claims();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].gidx, 1u);
  EXPECT_EQ(claims[0].claimed_at, 1'800'000'000);
  EXPECT_EQ(claims[0].claimant, common::this_process_identity());
  EXPECT_EQ(claims[0].claim_id, store->claim_id());
  EXPECT_EQ(claims[0].claim_id.size(), 32u);
  ASSERT_EQ(claims[0].journal.size(), 1u);
  EXPECT_EQ(claims[0].journal[0].first, sent.txid);
  EXPECT_EQ(claims[0].journal[0].second, "pending");
  EXPECT_EQ(claims[1].gidx, 2u);
  EXPECT_EQ(claims[1].claimed_at, 0);
  EXPECT_EQ(claims[1].claimant, "");
  EXPECT_EQ(claims[1].claim_id, "");
  EXPECT_TRUE(claims[1].journal.empty());
  EXPECT_NE(open_store()->claim_id(), store->claim_id());  // each store claims under an id of its own

  // Released and claimed again a second later: the first claim's release changes nothing.
  ASSERT_TRUE(store->release_own_claim(1).has_value());
  // Both claims come from the same store, with the same claim id and process, so the second that
  // passes is all that tells them apart.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->mark_frozen(1).has_value());
  // The value returned says whether anything was released: false here, as the output's claim is
  // now one second newer than the one passed in. The bare mark on output 2 still matches its own
  // details and is released.
  EXPECT_FALSE(*store->release_claim(claims[0]));
  EXPECT_TRUE(store->get_by_gidx(1)->value().is_frozen);
  EXPECT_TRUE(*store->release_claim(claims[1]));
  EXPECT_FALSE(store->get_by_gidx(2)->value().is_frozen);
}

// A transaction's release clears a frozen mark only while the mark carries the claim its input was
// tracked under: a late or repeated release never frees an output another build holds now, and
// holding the send's input again never takes that build's claim over. Marks and tracked inputs made
// before claims had ids carry none and release each other as ever.
TEST_F(WalletDatabase, AReleaseClearsOnlyItsOwnClaim) {
  const struct {
    const char* name;
    bool tracked_with_id;     // tracked by a store's claim, or by a row written before claims had ids
    bool reclaimed_by_other;  // another build claimed the output after the send's claim was let go
    bool held_again;          // the send's input is held again (its entry reopened) before the release
    bool released;
  } cases[] = {
      {"its own claim", true, false, false, true},
      {"another build's claim since", true, true, false, false},
      {"another build's claim, then the send held again", true, true, true, false},
      {"a claim and a row from before ids", false, false, false, true},
      {"a row from before ids, a new build's claim", false, true, false, false},
  };
  auto sender = open_store();
  auto other = open_store();
  SQLite::Database raw(path().string(), SQLite::OPEN_READWRITE);
  // Raised before use, so the cases run on 11 to 15. They share one database, and a gidx, txid and
  // key image of its own keeps each case apart from the rows of the earlier ones.
  std::uint8_t gidx = 10;
  for (const auto& c : cases) {
    const Hash32 txid = hash_of(++gidx);
    OwnedOutput input = output(gidx);
    // A mark written by discovery carries no claim id. Where the store is to make the claim the
    // output must start unfrozen, since mark_frozen refuses a frozen one.
    input.is_frozen = !c.tracked_with_id;  // a mark without a claim id
    ASSERT_TRUE(sender->put_discovered({input}).has_value());
    if (c.tracked_with_id) {
      ASSERT_TRUE(sender->mark_frozen(gidx).has_value());
      ASSERT_TRUE(sender->record_sent_inputs(txid, {input}).has_value());
    } else {
      // Leaves the claim column out, so it takes its default of an empty string, as in a row that
      // was written before the column existed.
      raw.exec("INSERT INTO sent_inputs (txid, gidx, key_image) VALUES ('" + common::to_hex(txid) + "', " +
               std::to_string(gidx) + ", x'" + common::to_hex(input.key_image) + "')");
    }
    if (c.reclaimed_by_other) {
      // Lifts the mark directly so that the other store can claim the output. The tracked input
      // keeps the claim it was recorded with, which is then out of date.
      raw.exec("UPDATE outputs SET is_frozen = 0 WHERE gidx = " + std::to_string(gidx));
      ASSERT_TRUE(other->mark_frozen(gidx).has_value()) << c.name;
    }
    if (c.held_again) {
      // The build runs in another process; a second later its claim is still its own: its id, its
      // process and its time.
      const std::string row = " WHERE gidx = " + std::to_string(gidx);
      // Both stores run in this process and would write the same identity, so the row is given a
      // different one. If the hold below rewrote frozen_by, the text would change.
      raw.exec("UPDATE outputs SET frozen_by = 'another process'" + row);
      const std::string claim = "SELECT frozen_claim || ' by ' || frozen_by || ' at ' || frozen_at FROM outputs" + row;
      const std::string before = raw.execAndGet(claim).getString();
      EXPECT_EQ(before.rfind(other->claim_id() + " by another process at ", 0), 0u) << before;
      clock_.advance(std::chrono::seconds(1));
      // The hold succeeds although the output belongs to another build, and must leave all three
      // claim fields as they were.
      ASSERT_TRUE(sender->hold_tracked_input(txid, gidx).has_value()) << c.name;
      EXPECT_EQ(raw.execAndGet(claim).getString(), before) << c.name;
    }
    // Compares the claim on the mark with the claim on the tracked input: the sender's id on both
    // sides clears 1 row, as do two empty ids, while the other build's id against the sender's or
    // an empty one clears 0.
    EXPECT_EQ(*sender->clear_tracked_inputs_frozen(txid), c.released ? 1 : 0) << c.name;
    EXPECT_EQ(sender->get_by_gidx(gidx)->value().is_frozen, !c.released) << c.name;
    if (!c.released) continue;
    // Frozen again for the send, under the claim it tracks the input with: its release frees it.
    ASSERT_TRUE(other->hold_tracked_input(txid, gidx).has_value());
    EXPECT_TRUE(sender->get_by_gidx(gidx)->value().is_frozen) << c.name;
    EXPECT_EQ(*other->clear_tracked_inputs_frozen(txid), 1) << c.name;
  }
}

// After its proof, a build learns whether its claim still holds each input: claimed again where
// another writer cleared it, or what holds the output now.
TEST_F(WalletDatabase, ABuildKeepsItsOwnClaimOrLearnsWhatHoldsTheOutput) {
  auto build = open_store();
  auto rival = open_store();
  OwnedOutput spent = output(3);
  spent.is_spent = true;
  ASSERT_TRUE(build->put_discovered({output(1), output(2), spent}).has_value());
  ASSERT_TRUE(build->mark_frozen(1).has_value());
  EXPECT_EQ(build->keep_own_claim(1)->standing, OwnClaimCheck::Standing::held);

  SQLite::Database raw(path().string(), SQLite::OPEN_READWRITE);
  // Lifts the mark without the store's knowledge. The check that follows does more than look: it
  // claims the free output again, so it still answers held.
  raw.exec("UPDATE outputs SET is_frozen = 0 WHERE gidx = 1");
  EXPECT_EQ(build->keep_own_claim(1)->standing, OwnClaimCheck::Standing::held);
  EXPECT_EQ(build->list_frozen_claims()->at(0).claim_id, build->claim_id());  // claimed again

  ASSERT_TRUE(rival->mark_frozen(2).has_value());
  // The rival's tracking is what lets the answer name a transaction as well as a claim. No journal
  // entry is written for that txid.
  ASSERT_TRUE(rival->record_sent_inputs(hash_of(0x72), {output(2)}).has_value());
  const OwnClaimCheck taken = *build->keep_own_claim(2);
  EXPECT_EQ(taken.standing, OwnClaimCheck::Standing::held_by_another);
  EXPECT_EQ(taken.holder.claim_id, rival->claim_id());
  EXPECT_EQ(taken.holder.claimant, common::this_process_identity());
  EXPECT_EQ(taken.holder_txid, hash_of(0x72));
  // A spent output and an unknown one are ordinary answers with a standing of their own, not
  // errors.
  EXPECT_EQ(build->keep_own_claim(3)->standing, OwnClaimCheck::Standing::spent);
  EXPECT_EQ(build->keep_own_claim(9)->standing, OwnClaimCheck::Standing::absent);
}

// The database holds amounts, key images and raw transactions: it and its WAL files are the
// owner's alone. A database that cannot be opened names the path that was tried.
TEST_F(WalletDatabase, TheFileIsPrivateAndAFailedOpenNamesIt) {
  auto store = open_store();
  // A write brings the WAL and its shared-memory file into being. The store must stay open during
  // the loop, because SQLite normally removes both when the last connection closes.
  ASSERT_TRUE(store->put_discovered({output(1)}).has_value());
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((path().string() + suffix).c_str(), &info), 0) << suffix;
    // The mask drops the file type bits and leaves the permissions, which must be read and write
    // for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
  }
  // The parent directory does not exist, so SQLite cannot create the file. The error must carry
  // the full path next to SQLite's own message, which names no file.
  const fs::path missing = temp_.path() / "gone" / "ringwallet.sqlite";
  auto failed = SQLiteStore::open(missing, test_protection(), std::string(kAddress));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open " + missing.string() + ": unable to open database file");
}

}  // namespace
}  // namespace tarvel::wallet
