/*
 * Runs the migration on real back ends in a temporary directory and checks both what the store
 * holds afterwards and how the writes were grouped. A JournalingBackend between DB and the back
 * end records batches and compactions and can fail a chosen read or write, while FakeChain
 * supplies the tip, hashes and gaps and can advance the fake clock at each lookup. MigrateTest
 * first lays down old-layout records for heights 0 to 9, and its cases run once per back end. A
 * separate test at the end goes through a real chain.
 */
#include "tarvel/node/ops/migrate_v14.h"

#include <gtest/gtest.h>

#include <set>

#include "common/hex.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/file_kv.h"
#include "tarvel/state/store/lsm_kv.h"
#include "tarvel/state/store/test_store.h"
#include "common/temp_dir_test_support.h"

namespace tarvel::ops {
namespace {

using namespace std::chrono_literals;
using common::Bytes;

// What a run did to its store, seen from between DB and the real back end.
struct Journal {
  // Holds the batches handed on to the back end, not a refused one. MigrateTest::run clears this
  // list but leaves compactions as they are.
  std::vector<store::Batch> batches;
  std::vector<std::pair<Bytes, Bytes>> compactions;
  std::optional<Bytes> failing_get;  // reads of this key fail
  std::size_t failing_batch = SIZE_MAX;  // the write of batch number n (from 0) fails
};

// Passes every call to a real back end and notes batches and compactions in a Journal.
class JournalingBackend final : public store::KvBackend, public store::RangeCompactor {
 public:
  JournalingBackend(std::unique_ptr<store::KvBackend> inner, Journal& journal)
      : inner_(std::move(inner)), journal_(journal) {}

  common::Status close() override { return inner_->close(); }
  common::Status del(common::ByteSpan key) override { return inner_->del(key); }
  common::Result<std::optional<Bytes>> get(common::ByteSpan key) const override {
    // Compares the whole key, so a test can fail one record of one height and let its neighbours
    // read normally.
    if (journal_.failing_get && std::ranges::equal(*journal_.failing_get, key)) return common::fail("injected read failure");
    return inner_->get(key);
  }
  common::Status iter_prefix(common::ByteSpan prefix, const store::Visitor& visit) const override {
    return inner_->iter_prefix(prefix, visit);
  }
  common::Status put(common::ByteSpan key, common::ByteSpan value) override { return inner_->put(key, value); }
  common::Status write_batch(const store::Batch& batch) override {
    // The count of batches recorded so far is the number of this one. A refused batch is not
    // recorded, so the count stands still and a further write would fail as well.
    if (journal_.batches.size() == journal_.failing_batch) return common::fail("injected write failure");
    journal_.batches.push_back(batch);
    return inner_->write_batch(batch);
  }
  common::Status compact_range(common::ByteSpan start, common::ByteSpan end) override {
    // The spans are copied because the keys behind them are temporaries in compact_moved_ranges.
    journal_.compactions.emplace_back(Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()));
    // Passed on only when the inner back end can compact; otherwise the request succeeds without
    // effect, and the journal looks the same either way.
    if (auto* compactor = dynamic_cast<store::RangeCompactor*>(inner_.get())) return compactor->compact_range(start, end);
    return {};
  }

 private:
  std::unique_ptr<store::KvBackend> inner_;
  Journal& journal_;
};

// A canonical chain of heights 0..tip; `gaps` have no canonical hash. Each lookup can advance a
// clock, so that time passes while the migration walks.
class FakeChain final : public CanonicalChain {
 public:
  common::Result<std::int64_t> tip_height() const override {
    if (fail_tip) return common::fail("tip unreadable");
    return tip;
  }
  common::Result<std::optional<hash::Hash>> canon_hash(std::int64_t height) const override {
    // Time passes before the lookup answers, so by the end of height 0 the migration already sees
    // one step.
    if (clock != nullptr) clock->advance(step);
    if (height == failing_height) return common::fail("index unreadable");
    if (gaps.contains(height)) return std::nullopt;
    return hash_at(height);
  }
  // Height 9 gives 0xAB followed by bytes of 0x0A. The fill keeps the low 8 bits of height + 1, so
  // hashes would repeat after 256 heights; a larger tip needs another scheme.
  static hash::Hash hash_at(std::int64_t height) {
    hash::Hash h{};
    h.fill(static_cast<std::uint8_t>(height + 1));
    h[0] = 0xAB;
    return h;
  }

  std::int64_t tip = 9;
  std::set<std::int64_t> gaps;
  // No height walked is -1, so by default no lookup fails.
  std::int64_t failing_height = -1;
  bool fail_tip = false;
  common::FakeClock* clock = nullptr;
  common::Duration step{};
};

// The letter tells a block from an undo record and the second byte is the height, so a value that
// lands under the wrong key shows up in migrated().
Bytes block_of(std::int64_t height) { return Bytes{'b', static_cast<std::uint8_t>(height)}; }
Bytes undo_of(std::int64_t height) { return Bytes{'u', static_cast<std::uint8_t>(height)}; }

// The stored form of a progress value, for planting one before a run: progress(4) is seven zero
// bytes and then a 4.
Bytes progress(std::int64_t next) {
  Bytes value(8);
  common::store_be64(value.data(), static_cast<std::uint64_t>(next));
  return value;
}

// The parameter names the back end. Members are public because the lambdas of the failure table
// reach them through a MigrateTest reference, which protected access would not allow.
class MigrateTest : public ::testing::TestWithParam<std::string_view> {
 public:
  void SetUp() override {
    auto backend = GetParam() == "lsm" ? store::open_lsm_kv(dir_.path(), {}, clock_)
                                       : store::open_file_kv(dir_.path(), false, clock_);
    ASSERT_TRUE(backend) << backend.error().message();
    db_ = store::DB(std::make_unique<JournalingBackend>(std::move(*backend), journal_));
    // The legacy layout of heights 0..tip.
    for (std::int64_t h = 0; h <= chain_.tip; ++h) {
      ASSERT_TRUE(db_.put(dbkeys::legacy_block(FakeChain::hash_at(h)), block_of(h)));
      ASSERT_TRUE(db_.put(dbkeys::legacy_undo(FakeChain::hash_at(h)), undo_of(h)));
    }
  }

  common::Status run(MigrateV14Options options) {
    // failing_batch is compared with the size of this list, so clearing it makes batch numbers
    // count from the start of each run.
    journal_.batches.clear();
    return migrate_v14_schema(db_, chain_, options, stats_, clock_);
  }
  // The Result is dereferenced unchecked, so the key read here must not be the one in failing_get.
  std::optional<Bytes> get(const Bytes& key) { return *db_.get(key); }
  // True only when both values stand under their new keys and both old keys are gone. A false
  // result therefore says that some part of the move is not done, not that none of it is.
  bool migrated(std::int64_t h) {
    const auto hash = FakeChain::hash_at(h);
    return get(dbkeys::raw_block(h, hash)) == block_of(h) && get(dbkeys::undo(h, hash)) == undo_of(h) &&
           !get(dbkeys::legacy_block(hash)) && !get(dbkeys::legacy_undo(hash));
  }
  // The heights of each batch's raw blocks, and the progress it saved (-1 for none).
  std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> batch_summary() const {
    std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>> summary;
    for (const auto& batch : journal_.batches) {
      std::vector<std::int64_t> heights;
      std::int64_t saved = -1;
      for (const auto& [key, value] : batch.puts()) {
        // A raw block key is a 6-byte prefix, the height as 8 bytes big-endian and a 32-byte hash,
        // 46 bytes in all, so the height starts at offset 6.
        if (key.size() == 46 && std::equal(dbkeys::kRawBlockPrefix.begin(), dbkeys::kRawBlockPrefix.end(), key.begin())) {
          heights.push_back(static_cast<std::int64_t>(common::load_be64(key.data() + 6)));
        }
        if (std::ranges::equal(common::as_bytes(kMigrateV14ProgressKey), key)) {
          // When a batch puts the key more than once, as a progress note followed by a commit
          // does, the last one visited counts.
          saved = static_cast<std::int64_t>(common::load_be64(value.data()));
        }
      }
      summary.emplace_back(heights, saved);
    }
    return summary;
  }

  // Members are destroyed in reverse order, so db_ must stay below the directory, clock and
  // journal that its back end was given.
  common::testing::TempDir dir_;
  common::FakeClock clock_;
  Journal journal_;
  store::DB db_;
  FakeChain chain_;
  MigrateV14Stats stats_;
};

using Batches = std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>>;

TEST_P(MigrateTest, MovesEveryHeightInBatchesWithTheirProgress) {
  ASSERT_TRUE(run({.batch_size = 4, .resume = true}));
  // Ten heights in batches of four leave 8 and 9 for the final commit after the loop. Each saved
  // number is one past the last height of its batch.
  EXPECT_EQ(batch_summary(), (Batches{{{0, 1, 2, 3}, 4}, {{4, 5, 6, 7}, 8}, {{8, 9}, 10}}));
  for (std::int64_t h = 0; h <= 9; ++h) EXPECT_TRUE(migrated(h)) << h;
  // The next height as 8 bytes big-endian under its 28-byte key.
  const auto saved = get(common::from_hex("62323a6d6574613a6d6967726174655f7631345f70726f6772657373").value());
  ASSERT_TRUE(saved);
  EXPECT_EQ(common::to_hex(*saved), "000000000000000a");
  EXPECT_EQ(read_progress(db_), 10);
  EXPECT_EQ(stats_.start_height, 0);
  EXPECT_EQ(stats_.end_height, 9);
  EXPECT_EQ(stats_.migrated_raw, 10u);
  EXPECT_EQ(stats_.migrated_undo, 10u);

  // Resuming a finished migration does nothing.
  ASSERT_TRUE(run({.batch_size = 4, .resume = true}));
  // Start 10 lies past tip 9, so the run returns before any write and the journal stays empty.
  EXPECT_EQ(stats_.start_height, 10);
  EXPECT_EQ(stats_.end_height, 9);
  EXPECT_EQ(stats_.migrated_raw, 0u);
  EXPECT_TRUE(journal_.batches.empty());

  // Without resuming: from height 0 again, finding nothing left to move, and saving no progress.
  ASSERT_TRUE(run({}));
  EXPECT_EQ(stats_.missing_raw, 10u);
  EXPECT_EQ(stats_.missing_undo, 10u);
  // One write still happens: heights with missing records count as pending, so the final commit
  // sends a batch with no puts, and without resume no progress either.
  EXPECT_EQ(batch_summary(), (Batches{{{}, -1}}));
}

TEST_P(MigrateTest, LimitWalksFromTheSavedProgress) {
  ASSERT_TRUE(db_.put(common::as_bytes(kMigrateV14ProgressKey), progress(4)));
  // The end is 4 + 3 - 1 = 6, and batches of two leave height 6 for the final commit.
  ASSERT_TRUE(run({.limit = 3, .batch_size = 2, .resume = true}));
  EXPECT_EQ(stats_.start_height, 4);
  EXPECT_EQ(stats_.end_height, 6);
  EXPECT_EQ(batch_summary(), (Batches{{{4, 5}, 6}, {{6}, 7}}));
  EXPECT_EQ(read_progress(db_), 7);
  // Height 3 lies below the planted progress, so the run does not look at it although its records
  // are still under the old keys.
  EXPECT_FALSE(migrated(3));
  EXPECT_TRUE(migrated(6));
  EXPECT_FALSE(migrated(7));
}

TEST_P(MigrateTest, UnreadableProgressCountsAsNone) {
  // Seven bytes are too short, the second value has the top bit set and so is not below 2^63, and
  // the third is empty.
  const Bytes bad[] = {Bytes{0, 0, 0, 0, 0, 0, 5}, Bytes{0x80, 0, 0, 0, 0, 0, 0, 5}, Bytes{}};
  for (const Bytes& value : bad) {
    ASSERT_TRUE(db_.put(common::as_bytes(kMigrateV14ProgressKey), value));
    EXPECT_EQ(read_progress(db_), std::nullopt) << common::to_hex(value);
  }
  // The empty value from the loop's last round is still stored, so resuming falls back to height
  // 0.
  ASSERT_TRUE(run({.limit = 1, .resume = true}));
  EXPECT_EQ(stats_.start_height, 0);
}

TEST_P(MigrateTest, AbsentOrEmptyRecordsCountAsMissing) {
  ASSERT_TRUE(db_.del(dbkeys::legacy_undo(FakeChain::hash_at(2))));
  ASSERT_TRUE(db_.put(dbkeys::legacy_block(FakeChain::hash_at(3)), Bytes{}));
  chain_.gaps = {5};
  ASSERT_TRUE(run({.batch_size = 100}));
  // Ten heights less the gap at 5 and less the empty block at 3 leave 8 blocks; the undo records
  // lose height 5 and height 2.
  EXPECT_EQ(stats_.migrated_raw, 8u);
  EXPECT_EQ(stats_.migrated_undo, 8u);
  EXPECT_EQ(stats_.missing_undo, 1u);
  EXPECT_EQ(stats_.missing_raw, 1u);
  EXPECT_EQ(stats_.skipped_missing_index, 1u);
  // A missing undo record does not hold back the block of the same height.
  EXPECT_EQ(get(dbkeys::raw_block(2, FakeChain::hash_at(2))), block_of(2));
  EXPECT_EQ(get(dbkeys::legacy_block(FakeChain::hash_at(3))), Bytes{});  // nothing to move: left alone
  EXPECT_FALSE(get(dbkeys::raw_block(3, FakeChain::hash_at(3))));
}

TEST_P(MigrateTest, FailuresEndTheRunKeepingEarlierBatches) {
  // With batches of four, a gap at 5 or a failed read at 6 leaves only heights 0 to 3 written,
  // although height 4 was already staged. Batch 1 fails inside the loop at height 7; batch 2 holds
  // 8 and 9 and is the final commit, hence the different error text.
  const struct {
    std::string_view name;
    std::function<void(MigrateTest&)> inject;
    std::string error;
    // The batches that must reach the store before the failure, in the form batch_summary gives.
    Batches written;
  } cases[] = {
      {"strict canonical", [](MigrateTest& t) { t.chain_.gaps = {5}; },
       "missing canonical mapping at height=5 (run 'tarvel reindex' first)", {{{0, 1, 2, 3}, 4}}},
      {"raw block read", [](MigrateTest& t) { t.journal_.failing_get = dbkeys::legacy_block(FakeChain::hash_at(6)); },
       "read raw block height=6: injected read failure", {{{0, 1, 2, 3}, 4}}},
      {"undo read", [](MigrateTest& t) { t.journal_.failing_get = dbkeys::legacy_undo(FakeChain::hash_at(1)); },
       "read undo height=1: injected read failure", {}},
      {"canonical index", [](MigrateTest& t) { t.chain_.failing_height = 8; }, "canonhash height=8: index unreadable",
       {{{0, 1, 2, 3}, 4}, {{4, 5, 6, 7}, 8}}},
      {"tip", [](MigrateTest& t) { t.chain_.fail_tip = true; }, "tip height: tip unreadable", {}},
      {"batch write", [](MigrateTest& t) { t.journal_.failing_batch = 1; },
       "batch commit at height=7: injected write failure", {{{0, 1, 2, 3}, 4}}},
      {"final write", [](MigrateTest& t) { t.journal_.failing_batch = 2; }, "final batch commit: injected write failure",
       {{{0, 1, 2, 3}, 4}, {{4, 5, 6, 7}, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrateTest& t = *this;
    // Each case starts from default fakes, or the fault injected by the one before would strike
    // again.
    t.chain_ = FakeChain();
    t.journal_.failing_get.reset();
    t.journal_.failing_batch = SIZE_MAX;
    // Otherwise the next case would resume from the progress just saved, such as 8, and pass over
    // the heights put back below.
    ASSERT_TRUE(db_.del(common::as_bytes(kMigrateV14ProgressKey)));
    c.inject(t);
    auto ran = run({.batch_size = 4, .resume = true, .strict_canonical = true});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.error);
    EXPECT_EQ(batch_summary(), c.written);
    // Put back what the written batches moved, for the next case.
    for (const auto& [heights, saved] : c.written) {
      // Only the old keys need restoring. New keys from an earlier case stay in the store and are
      // overwritten, since staging reads nothing but the old key.
      for (std::int64_t h : heights) {
        const auto hash = FakeChain::hash_at(h);
        ASSERT_TRUE(db_.put(dbkeys::legacy_block(hash), block_of(h)));
        ASSERT_TRUE(db_.put(dbkeys::legacy_undo(hash), undo_of(h)));
      }
    }
  }
}

TEST_P(MigrateTest, StatsCountWhatWasDoneBeforeAFailure) {
  chain_.failing_height = 6;
  ASSERT_FALSE(run({.batch_size = 4}));
  EXPECT_EQ(stats_.migrated_raw, 6u);  // heights 0..5 staged; 4 and 5 were never written
  // Heights 0 to 3 filled a batch and were committed before the lookup of height 6 failed.
  EXPECT_TRUE(migrated(3));
  EXPECT_FALSE(migrated(4));
}

TEST_P(MigrateTest, CompactionCoversBothRangesAfterAFullLastBatch) {
  ASSERT_TRUE(run({.batch_size = 5, .compact = true}));
  // Ten heights in batches of five end on a full batch, so nothing is pending after the loop and,
  // without resume, no third write follows. Compaction must run all the same.
  EXPECT_EQ(journal_.batches.size(), 2u);
  const hash::Hash zero{};
  EXPECT_EQ(journal_.compactions,
            (std::vector<std::pair<Bytes, Bytes>>{{dbkeys::raw_block(0, zero), dbkeys::raw_block(10, zero)},
                                                  {dbkeys::undo(0, zero), dbkeys::undo(10, zero)}}));
}

// Progress notes between batches ride in the batch they belong to: with time passing at every
// height, the saved progress still never runs ahead of the heights written.
TEST_P(MigrateTest, ProgressFlushNeverRunsAheadOfWrittenHeights) {
  chain_.clock = &clock_;
  chain_.step = 2s;
  // At 2 s per height and a flush of 1 s, a note is put at every height. The second batch carries
  // the notes 5 to 8 and is refused whole, so the store must still say 4.
  journal_.failing_batch = 1;
  ASSERT_FALSE(run({.batch_size = 4, .resume = true, .progress_flush = 1s}));
  EXPECT_EQ(batch_summary(), (Batches{{{0, 1, 2, 3}, 4}}));
  EXPECT_EQ(read_progress(db_), 4);
  EXPECT_TRUE(migrated(3));
  EXPECT_FALSE(migrated(4));
}

// A long run reports where it is, at most once per interval: one second per height here, so every
// second height.
TEST_P(MigrateTest, ReportsProgressAtMostEveryTwoSeconds) {
  chain_.clock = &clock_;
  chain_.step = 1s;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  ASSERT_TRUE(run({.on_progress = [&](std::int64_t height, std::int64_t end) { reports.emplace_back(height, end); }}));
  using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // The lookup of height 0 uses the first second, so two seconds have passed at height 1, and
  // again at 3, 5, 7 and 9.
  EXPECT_EQ(reports, (Reports{{1, 9}, {3, 9}, {5, 9}, {7, 9}, {9, 9}}));

  reports.clear();
  // The records are already moved, but the second run still walks all ten heights, so the silence
  // comes from the clock standing still.
  chain_.step = 0s;
  ASSERT_TRUE(run({.on_progress = [&](std::int64_t height, std::int64_t end) { reports.emplace_back(height, end); }}));
  EXPECT_TRUE(reports.empty()) << "a run quicker than the interval says nothing";
}

// A store of the earlier layout under the node's own chain: the blocks come back under their
// height-ordered keys, where the chain reads them, and the old keys are gone.
TEST(MigrateChain, MovesTheBlocksOfTheNodesChain) {
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path(), "lsm");
  chain::testing::BlockFactory factory(chain::testing::easy_params());
  const std::vector<wire::BlockV1> blocks = factory.chain(4);
  chain::testing::store_canonical_chain(db, blocks);
  for (std::size_t h = 0; h < blocks.size(); ++h) {
    const hash::Hash hash = blocks[h].header.hash_le();
    // Takes the block away from its new key and puts it under the old one, before the chain is
    // opened on the store.
    ASSERT_TRUE(db.del(dbkeys::raw_block(std::int64_t(h), hash)));
    ASSERT_TRUE(db.put(dbkeys::legacy_block(hash), blocks[h].serialize()));
  }
  auto chain = chain::Chain::open(db, factory.params());
  ASSERT_TRUE(chain) << chain.error().message();

  MigrateV14Stats stats;
  // Uses the overload for a node's chain, which holds the chain's read view while the records in
  // the same store are moved.
  ASSERT_TRUE(migrate_v14_schema(db, **chain, {.resume = true}, stats));
  EXPECT_EQ(stats.end_height, 3);
  EXPECT_EQ(stats.migrated_raw, 4u);
  // No undo record was put under an old key, so all four count as missing, and the run still
  // succeeds.
  EXPECT_EQ(stats.missing_undo, 4u);
  EXPECT_EQ(read_progress(db), 4);
  for (std::size_t h = 0; h < blocks.size(); ++h) {
    const hash::Hash hash = blocks[h].header.hash_le();
    EXPECT_EQ(*db.get(dbkeys::raw_block(std::int64_t(h), hash)), blocks[h].serialize());
    EXPECT_FALSE(*db.get(dbkeys::legacy_block(hash)));
  }
}

// The lambda makes each value part of the test name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Backends, MigrateTest, ::testing::Values("filekv", "lsm"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tarvel::ops
