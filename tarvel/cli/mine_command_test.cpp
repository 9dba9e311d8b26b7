/*
 * Runs the mine command through run_program on temporary directories and checks its status, its
 * printed lines and the store it leaves behind. init() creates the chain and has to come before
 * any run that is expected to mine. Once the program has returned, the two mining tests reopen the
 * same directory with open_chain, so a block counts only if it was really stored. The last test
 * takes the refusals in the order in which the command meets its checks or needs more state.
 */
#include "tarvel/cli/mine_command.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/wallet/keys/wallet_file.h"
#include "tarvel/wallet/sync/sync.h"

namespace tarvel::cli {
namespace {

using testing::run_program;

// gtest builds a new fixture for each test, so every test starts with its own directory and no
// chain in it.
class MineProgram : public ::testing::Test {
 protected:
  // The directory is a parameter, not dir_, so that a test can also point the command at a store
  // that was never initialised. The extra options follow the common ones.
  std::vector<std::string> args(const std::filesystem::path& dir, std::vector<std::string> extra = {}) const {
    std::vector<std::string> all{"mine", "-datadir", dir.string(), "-db-backend", "filekv"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // Returns void because ASSERT_EQ can be used only in such a function; a failure leaves init(),
  // not the test that called it.
  void init() {
    const auto run = run_program({"init", "-datadir", dir_.path().string(), "-db-backend", "filekv"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::string db_path() const { return (dir_.path() / "mainnet" / "db").string(); }

  common::testing::TempDir dir_;
};

// The transparent path, allowed only by the variable: three blocks in a row, each coinbase paying
// the subsidy to 0x51 with no ring payload.
TEST_F(MineProgram, MinesConsecutiveBlocksOnAnInitialisedStore) {
  init();
  const auto run = run_program(args(dir_.path(), {"-n", "3", "-msg", "t"}), {"TARVEL_ALLOW_LEGACY_MINE=1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::regex mined("mined height=([123]) hash\\(le\\)=([0-9a-f]{64}) nonce=([0-9]+)\n");
  std::vector<std::string> lines;
  std::istringstream text(run.out);
  // getline drops the line end; it is put back so that the regular expression and the expected
  // texts can include it.
  for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
  // Five lines for three blocks: the warning, the "mining:" line and one "mined" line for each
  // block.
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0], "WARNING: legacy empty coinbase path enabled via TARVEL_ALLOW_LEGACY_MINE=1\n");
  EXPECT_EQ(lines[1], "mining: net=mainnet db=" + db_path() + " start_height=0 bits=0x1e0fffff\n");
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[2 + i], match, mined)) << lines[2 + i];
    // The chain starts at height 0 after init, so line i reports height i + 1.
    EXPECT_EQ(match[1].str(), std::to_string(i + 1));
    hashes.push_back(match[2].str());
  }

  auto opened = open_chain(testing::filekv_store(dir_.path()), params::empty_env());
  ASSERT_TRUE(opened);
  const auto reader = opened->chain->read();
  // The last hash printed must be the stored head, which also shows that the printed byte order is
  // that of to_hex.
  EXPECT_EQ(common::to_hex(*reader->head()), hashes[2]);
  for (int height = 1; height <= 3; ++height) {
    const auto block = reader->load_block(**reader->canon_hash(height));
    ASSERT_TRUE(block);
    // One transaction means that the block holds the coinbase alone.
    ASSERT_EQ(block->txs.size(), 1u);
    EXPECT_EQ(block->txs[0].tx_out, (std::vector<wire::TxOut>{{5'000'000'000, {0x51}}}));
    const std::string script(block->txs[0].tx_in[0].script_sig.begin(), block->txs[0].tx_in[0].script_sig.end());
    // The script carries the height, a run of digits and the -msg text; at height 2 it reads
    // "coinbase:2:", digits, then ":t".
    EXPECT_TRUE(std::regex_match(script, std::regex("coinbase:" + std::to_string(height) + ":[0-9]+:t"))) << script;
  }
}

// The production path: each coinbase pays 0 to 0x51 and commits to a ring payload whose mint pays
// the subsidy to the ring address, where the wallet's sync finds it.
TEST_F(MineProgram, MintsTheRewardToARingAddressThatTheWalletFinds) {
  init();
  common::testing::TempDir wallet_dir;
  const params::ChainParams params = testing::mainnet();
  // Fixed entropy gives the same wallet on each run. It lives in a directory of its own, apart
  // from the chain.
  auto wallet = wallet::create_ring_wallet_from_entropy(wallet_dir.path(), &params, common::Bytes(32, 0x21));
  ASSERT_TRUE(wallet) << wallet.error().message();
  const auto run = run_program(args(dir_.path(), {"-n", "3", "-address", wallet->address}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // rfind with position 0 is a prefix test: the output must begin with the "mining:" line, so no
  // legacy warning comes before it.
  EXPECT_EQ(run.out.rfind("mining: net=mainnet db=" + db_path() + " start_height=0 bits=0x1e0fffff\n", 0), 0u);
  for (int height = 1; height <= 3; ++height) {
    EXPECT_NE(run.out.find("mined height=" + std::to_string(height) + " hash(le)="), std::string::npos) << run.out;
  }

  auto opened = open_chain(testing::filekv_store(dir_.path()), params::empty_env());
  ASSERT_TRUE(opened);
  for (int height = 1; height <= 3; ++height) {
    const auto hash = **opened->chain->read()->canon_hash(height);
    const auto block = opened->chain->read()->load_block(hash);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->txs[0].tx_out, (std::vector<wire::TxOut>{{0, {0x51}}}));
    const std::string script(block->txs[0].tx_in[0].script_sig.begin(), block->txs[0].tx_in[0].script_sig.end());
    // No -msg was given, so the default "mainnet" stands in the script, followed by 64 hex digits
    // for the ring payload.
    EXPECT_TRUE(std::regex_match(
        script, std::regex("coinbase:" + std::to_string(height) + ":[0-9]+:mainnet:ringpayload:[0-9a-f]{64}")))
        << script;
    EXPECT_TRUE(*chain::murok_native_block_payload_applied(*opened->db, hash));
  }
  const wallet::SyncOutcome synced = wallet::sync_ring_wallet_from_chain(opened->chain.get(), wallet_dir.path(), 0);
  ASSERT_TRUE(synced.status) << synced.status.error().message();
  // One output for each of the three blocks.
  EXPECT_EQ(synced.discovered, 3);
  auto found = wallet::open_ring_sqlite(wallet_dir.path());
  ASSERT_TRUE(found);
  auto rows = found->store->list_recent_outputs(0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const wallet::OwnedOutput& row : *rows) EXPECT_EQ(row.amount, 5'000'000'000u);
}

TEST_F(MineProgram, RefusalsAndTheirStatus) {
  common::testing::TempDir empty;
  const auto no_head = run_program(args(empty.path()), {"TARVEL_ALLOW_LEGACY_MINE=1"});
  EXPECT_EQ(no_head.status, 1);
  EXPECT_EQ(no_head.out, "chain db has no head (genesis not initialized). run: tarvel init ...\n");

  // Built by hand because args() fixes the backend to filekv. This refusal is expected on standard
  // output, not on the error stream.
  const auto bad_backend = run_program({"mine", "-datadir", dir_.path().string(), "-db-backend", "leveldb"});
  EXPECT_EQ(bad_backend.status, 1);
  EXPECT_EQ(bad_backend.out, "openChain error: unsupported db backend: \"leveldb\" (db=" + db_path() + ")\n");

  const auto zero = run_program(args(dir_.path(), {"-n", "0"}));
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "-n must be > 0\n");
  EXPECT_FALSE(std::filesystem::exists(db_path()));  // refused before the store was opened

  // The payout target is parsed only after a head was found, so the address refusals below need an
  // initialised chain.
  init();
  const auto production = run_program(args(dir_.path()));  // no address, no variable
  EXPECT_EQ(production.status, 1);
  EXPECT_EQ(production.err, "production mining requires -address tvlr1... (empty coinbase disabled)\n");
  // The value "true" does not enable the legacy path: the run is refused and no warning is
  // printed.
  const auto not_one = run_program(args(dir_.path()), {"TARVEL_ALLOW_LEGACY_MINE=true"});
  EXPECT_EQ(not_one.status, 1);
  EXPECT_EQ(not_one.out.find("WARNING"), std::string::npos);
  const auto cut = run_program(args(dir_.path(), {"-address", "tvlr1qqqqqqqqqqqqqqqqqqqq"}));
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "invalid ring address: checksum mismatch\n");
}

}  // namespace
}  // namespace tarvel::cli
