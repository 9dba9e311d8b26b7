/*
 * Tests the maintenance commands, mostly by running the whole program on a file store in a
 * temporary directory. A test prepares the store directly, closes it by leaving a scope, runs the
 * tool, and then compares the output and often the complete store contents. Comparing whole images
 * catches stray writes as well as missing ones. The flip and ops usage tests need no store and
 * call the command functions with captured streams.
 */
#include "tarvel/cli/maintenance_commands.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::cli {
namespace {

using testing::run_program;

// One empty argument and no argument differ: the first passes the count test and gives an empty
// line, the second gives the usage text. Odd length and the upper-case prefix are refused by the
// decoder, whose message is passed on as it stands.
TEST(Flip, ReversesTheBytesOfOneHexArgument) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"0xA1B2"}, 0, "b2a1\n", ""},
           {{"A1B2C3"}, 0, "c3b2a1\n", ""},
           {{" 0x0102 "}, 0, "0201\n", ""},
           {{""}, 0, "\n", ""},
           {{"0x"}, 0, "\n", ""},
           {{"0XA1"}, 2, "", "encoding/hex: invalid byte: U+0058 'X'\n"},
           {{"abc"}, 2, "", "encoding/hex: odd length hex string\n"},
           {{}, 2, "", "usage: tarvel flip <hex> (reverses byte order)\n"},
           {{"a1", "b2"}, 2, "", "usage: tarvel flip <hex> (reverses byte order)\n"},
       }) {
    // New streams for each case, so that the text of one cannot satisfy or spoil the next.
    testing::CapturedIo captured;
    EXPECT_EQ(cmd_flip(c.args, captured.io), c.status) << (c.args.empty() ? "none" : c.args[0]);
    EXPECT_EQ(captured.out.str(), c.out);
    EXPECT_EQ(captured.err.str(), c.err);
  }
}

// The near misses show that the match is exact in spelling and letter case. The usage goes to
// standard output even though the status is 2.
TEST(Ops, OnlyMigrateV14IsASubcommand) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"migrate_v14"}, {"MIGRATE-V14"}, {"-h"}}) {
    testing::CapturedIo captured;
    EXPECT_EQ(cmd_ops(args, captured.io), 2);
    EXPECT_EQ(captured.out.str(),
              "tarvel ops <command> [args]\n"
              "ops commands:\n"
              "  migrate-v14 - migrate legacy raw/undo keys (b2:blk:/b2:undo:) to v1.4 height-ordered schema "
              "(b2:rb:/b2:ud:)\n");
  }
}

// Logger lines begin with the local date and time: "2026/12/14 18:00:00 ".
std::vector<std::string> logged_texts(const std::string& err) {
  // The prefix "2026/12/14 18:00:00 " fills indexes 0 to 19: the first slash is at 4, the closing
  // space at 19, and the text starts at 20. A line of exactly 20 characters gives an empty text.
  std::vector<std::string> texts;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[19], ' ') << line;
    texts.push_back(line.size() > 20 ? line.substr(20) : "");
  }
  return texts;
}

// Gives each test a store with five canonical blocks whose raw bytes lie under the older keys, the
// input the migration expects. The blocks are kept in blocks_, where the index is the height, so
// tests can work out the keys to look for.
class MaintenanceProgram : public ::testing::Test {
 protected:
  // A chain of five blocks stored as block acceptance leaves it, then the raw blocks moved back to
  // the hash-keyed layout of older stores.
  void SetUp() override {
    auto opened = open_chain(store_options(), params::empty_env());
    ASSERT_TRUE(opened) << opened.error().error.message();
    chain::testing::BlockFactory factory(chain::testing::easy_params());
    blocks_ = factory.chain(5);
    // The records are written directly to the database, without running block acceptance through a
    // chain object.
    chain::testing::store_canonical_chain(*opened->db, blocks_);
    store::Batch legacy;
    // For each height the new key is removed and the old one written in the same batch, so the
    // store never holds a block under both keys or neither.
    for (std::size_t h = 0; h < blocks_.size(); ++h) {
      const hash::Hash hash = blocks_[h].header.hash_le();
      legacy.del(dbkeys::raw_block(std::int64_t(h), hash));
      legacy.put(dbkeys::legacy_block(hash), blocks_[h].serialize());
    }
    ASSERT_TRUE(opened->db->write_batch(legacy));
  }

  StoreOptions store_options() const { return testing::filekv_store(dir_.path()); }
  // Store options go after the given words, because the program reads the command word first and
  // "ops" expects its subcommand right behind it.
  std::vector<std::string> with_store(std::vector<std::string> args) const {
    args.insert(args.end(), {"-datadir", dir_.path().string(), "-db-backend", "filekv"});
    return args;
  }
  // Opened read-only, so that taking the image does not itself change what a later image is
  // compared with.
  store::testing::StoreImage contents() const {
    auto opened = open_chain_read_only(store_options(), params::empty_env());
    EXPECT_TRUE(opened);
    return opened ? store::testing::store_image(*opened->db) : store::testing::StoreImage{};
  }

  common::testing::TempDir dir_;
  std::vector<wire::BlockV1> blocks_;
};

// The first run covers heights 0 to 4 and moves five blocks. The second resumes at 5, above the
// end at 4, so it moves nothing and must leave the store exactly as it was.
TEST_F(MaintenanceProgram, MigrateV14TwiceWithResumeMovesEverythingOnce) {
  const auto first = run_program(with_store({"ops", "migrate-v14"}));
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string db = (dir_.path() / "mainnet" / "db").string();
  EXPECT_EQ(logged_texts(first.err),
            (std::vector<std::string>{"[OPS] migrate-v14 net=mainnet db=" + db + " backend=filekv",
                                      "[OPS] migrate-v14 OK migrated_raw=5 migrated_undo=0 skipped_missing_index=0 "
                                      "start_height=0 end_height=4"}));
  const auto stored = contents();
  for (std::size_t h = 0; h < blocks_.size(); ++h) {
    EXPECT_TRUE(stored.contains(dbkeys::raw_block(std::int64_t(h), blocks_[h].header.hash_le())));
  }

  const auto second = run_program(with_store({"ops", "migrate-v14", "-resume"}));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(logged_texts(second.err).back(),
            "[OPS] migrate-v14 OK migrated_raw=0 migrated_undo=0 skipped_missing_index=0 start_height=5 end_height=4");
  // The whole store is compared, progress record included, so even a repeated write of a different
  // value would show.
  EXPECT_EQ(contents(), stored);

  const auto usage = run_program(with_store({"ops", "migrate_v14"}));
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.out.starts_with("tarvel ops <command> [args]\n"));
}

TEST_F(MaintenanceProgram, MigrateV14IsStrictAboutCanonicalGaps) {
  {
    auto opened = open_chain(store_options(), params::empty_env());
    ASSERT_TRUE(opened);
    // Removing the mapping of height 2 leaves a hole below the tip. The run has to stop there and
    // name the height, not step over it.
    ASSERT_TRUE(opened->db->del(dbkeys::canon(2)));
  }
  const auto run = run_program(with_store({"ops", "migrate-v14"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(logged_texts(run.err).back(), "missing canonical mapping at height=2 (run 'tarvel reindex' first)");
}

// The first half names a directory that does not exist: its absence afterwards proves that the
// refusal came before any attempt to open the store.
TEST_F(MaintenanceProgram, RepairNeedsYesAndLeavesACleanSetAlone) {
  common::testing::TempDir empty;
  const auto refused = run_program({"repair-murok-outset", "-datadir", (empty.path() / "none").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(logged_texts(refused.err),
            std::vector<std::string>{
                "repair-murok-outset requires -yes after stopping the node service and backing up the datadir"});
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "none"));

  // Opened once for writing, so that start-up upkeep is not counted as a change.
  (void)open_chain(store_options(), params::empty_env());
  // Taken after the extra opening above, so the comparison at the end shows the effect of the
  // repair alone.
  const auto before = contents();
  const auto repaired = run_program(with_store({"repair-murok-outset", "-yes"}));
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out, "[CR5T7] db=" + (dir_.path() / "mainnet" / "db").string() +
                              "\n"
                              "[CR5T7] marker=TARVEL_CR5T7_CANONICAL_OUTSET_DEDUP_REPAIR=1\n"
                              "[CR5T7] before_out_count=0 live_outputs_before=0 after_out_count=0 "
                              "duplicates_removed=0 undo_records_rewritten=0\n"
                              "[CR5T7] OK\n");
  // With no outputs there are no duplicates, and the repair must leave every key and value
  // unchanged.
  EXPECT_EQ(contents(), before);
}

// A chain built by block acceptance, then rebuilt from its blocks: the same store.
TEST(ReindexProgram, RebuildsTheSameState) {
  common::testing::TempDir dir;
  const StoreOptions options = testing::filekv_store(dir.path());
  {
    auto opened = open_chain(options, params::empty_env());
    ASSERT_TRUE(opened);
    chain::testing::BlockFactory factory(chain::testing::easy_params());
    // A second chain object is opened over the same database with the factory's parameters, since
    // the blocks are made to meet those and not the program's own.
    auto easy_chain = chain::Chain::open(*opened->db, factory.params());
    ASSERT_TRUE(easy_chain);
    for (const wire::BlockV1& block : factory.chain(6)) ASSERT_TRUE((*easy_chain)->store_block(block));
  }
  // Opened once by the program's parameters, so that start-up upkeep is not counted as a change.
  (void)open_chain(options, params::empty_env());
  // Both images are taken through this one read-only path, so they differ only by what the reindex
  // did.
  const auto image_of = [&] {
    auto opened = open_chain_read_only(options, params::empty_env());
    EXPECT_TRUE(opened);
    return opened ? store::testing::store_image(*opened->db) : store::testing::StoreImage{};
  };
  const store::testing::StoreImage before = image_of();
  // Guards the final comparison: without unspent-output entries in the store, equal images would
  // say nothing about whether the reindex rebuilds them.
  ASSERT_TRUE(std::ranges::any_of(before, [](const auto& entry) {
    return std::string_view(reinterpret_cast<const char*>(entry.first.data()), entry.first.size()).starts_with("b2:utxo:");
  }));

  // The unknown net name is printed as given, while the database path still says mainnet.
  const auto run = run_program({"reindex", "-net", "other", "-datadir", dir.path().string(), "-db-backend", "filekv"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[REINDEX] net=other db=" + (dir.path() / "mainnet" / "db").string() + "\n[REINDEX] OK\n");
  const std::vector<std::string> logged = logged_texts(run.err);
  ASSERT_FALSE(logged.empty());
  // Six blocks occupy heights 0 to 5, so the tip is logged at height 5.
  EXPECT_TRUE(logged.front().starts_with("[REINDEX] Tip height=5 hash=")) << logged.front();
  EXPECT_TRUE(logged.back().starts_with("[REINDEX] done. head=")) << logged.back();
  EXPECT_EQ(image_of(), before);
}

// A canonical block whose committed ring payload never came (the native state waits below it):
// the reindex and the repair do their work as before and name its height before their last line.
TEST(ReindexProgram, NamesTheHeightsWhosePayloadsAreNotApplied) {
  // The chain has five blocks. Those at heights 0 to 2 are plain, the one at 3 carries a payload
  // commitment in its coinbase, and the one at 4 is a plain child on top, so exactly one height is
  // expected in the listing.
  common::testing::TempDir dir;
  const StoreOptions options = testing::filekv_store(dir.path());
  hash::Hash waiting{};
  {
    auto opened = open_chain(options, params::empty_env());
    ASSERT_TRUE(opened);
    chain::testing::BlockFactory factory(chain::testing::easy_params());
    auto easy_chain = chain::Chain::open(*opened->db, factory.params());
    ASSERT_TRUE(easy_chain);
    std::vector<wire::BlockV1> blocks = factory.chain(3);
    chain::testing::ChildOptions committing;
    // The commitment is the tag followed by 64 hex digits. No payload is ever supplied for it,
    // which is what keeps the block waiting.
    committing.coinbase_text = std::string(chain::kRingPayloadTag) + std::string(64, 'a');
    blocks.push_back(factory.child(blocks.back(), committing));
    blocks.push_back(factory.child(blocks.back()));
    for (const wire::BlockV1& block : blocks) ASSERT_TRUE((*easy_chain)->store_block(block));
    // The list starts at height 0, so index 3 is the committing block.
    waiting = blocks[3].header.hash_le();
  }
  const std::string db = (dir.path() / "mainnet" / "db").string();
  const std::string named = " ring payload not applied height=3 block=" + common::to_hex(waiting) + "\n";
  const std::vector<std::string> store = {"-datadir", dir.path().string(), "-db-backend", "filekv"};
  const auto with_store = [&](std::vector<std::string> args) {
    args.insert(args.end(), store.begin(), store.end());
    return args;
  };

  // Neither tool applies payloads, so the repair, run after the reindex on the same store, must
  // name the same block again.
  const auto reindexed = run_program(with_store({"reindex"}));
  ASSERT_EQ(reindexed.status, 0) << reindexed.err;
  EXPECT_EQ(reindexed.out, "[REINDEX] net=mainnet db=" + db + "\n[REINDEX]" + named + "[REINDEX] OK\n");
  // Only the end of the output is compared, to pin the order: counts, then the waiting block, then
  // OK.
  const auto repaired = run_program(with_store({"repair-murok-outset", "-yes"}));
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_TRUE(repaired.out.ends_with("undo_records_rewritten=0\n[CR5T7]" + named + "[CR5T7] OK\n")) << repaired.out;
}

// The holder lives until the test ends, so each of the three tools meets the lock.
TEST_F(MaintenanceProgram, StoreToolsReportALockedStoreAsFatal) {
  auto holder = open_chain(store_options(), params::empty_env());
  ASSERT_TRUE(holder);
  // The repair is given -yes; without it the missing confirmation would end the run before the
  // lock was tried.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"repair-murok-outset", "-yes"}, {"ops", "migrate-v14"}, {"reindex"}}) {
    const auto run = run_program(with_store(args));
    EXPECT_EQ(run.status, 1) << args[0];
    // The log must hold this one line and nothing else, so no tool announces its work before the
    // store is open.
    EXPECT_EQ(logged_texts(run.err), std::vector<std::string>{"datadir is locked (another process may be running)"});
  }
}

}  // namespace
}  // namespace tarvel::cli
