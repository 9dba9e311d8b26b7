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

namespace tarvel::cli {
namespace {

using testing::run_program;

class MineProgram : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::filesystem::path& dir, std::vector<std::string> extra = {}) const {
    std::vector<std::string> all{"mine", "-datadir", dir.string(), "-db-backend", "filekv"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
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
  for (std::string line; std::getline(text, line);) lines.push_back(line + "\n");
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[0], "WARNING: legacy empty coinbase path enabled via TARVEL_ALLOW_LEGACY_MINE=1\n");
  EXPECT_EQ(lines[1], "mining: net=mainnet db=" + db_path() + " start_height=0 bits=0x1e0fffff\n");
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[2 + i], match, mined)) << lines[2 + i];
    EXPECT_EQ(match[1].str(), std::to_string(i + 1));
    hashes.push_back(match[2].str());
  }

  auto opened = open_chain(testing::filekv_store(dir_.path()), params::empty_env());
  ASSERT_TRUE(opened);
  const auto reader = opened->chain->read();
  EXPECT_EQ(common::to_hex(*reader->head()), hashes[2]);
  for (int height = 1; height <= 3; ++height) {
    const auto block = reader->load_block(**reader->canon_hash(height));
    ASSERT_TRUE(block);
    ASSERT_EQ(block->txs.size(), 1u);
    EXPECT_EQ(block->txs[0].tx_out, (std::vector<wire::TxOut>{{5'000'000'000, {0x51}}}));
    const std::string script(block->txs[0].tx_in[0].script_sig.begin(), block->txs[0].tx_in[0].script_sig.end());
    EXPECT_TRUE(std::regex_match(script, std::regex("coinbase:" + std::to_string(height) + ":[0-9]+:t"))) << script;
  }
}

TEST_F(MineProgram, RefusalsAndTheirStatus) {
  common::testing::TempDir empty;
  const auto no_head = run_program(args(empty.path()), {"TARVEL_ALLOW_LEGACY_MINE=1"});
  EXPECT_EQ(no_head.status, 1);
  EXPECT_EQ(no_head.out, "chain db has no head (genesis not initialized). run: tarvel init ...\n");

  const auto bad_backend = run_program({"mine", "-datadir", dir_.path().string(), "-db-backend", "leveldb"});
  EXPECT_EQ(bad_backend.status, 1);
  EXPECT_EQ(bad_backend.out, "openChain error: unsupported db backend: \"leveldb\" (db=" + db_path() + ")\n");

  const auto zero = run_program(args(dir_.path(), {"-n", "0"}));
  EXPECT_EQ(zero.status, 2);
  EXPECT_EQ(zero.err, "-n must be > 0\n");
  EXPECT_FALSE(std::filesystem::exists(db_path()));  // refused before the store was opened

  init();
  const auto production = run_program(args(dir_.path()));  // no address, no variable
  EXPECT_EQ(production.status, 1);
  EXPECT_EQ(production.err, "production mining requires -address tvlr1... (empty coinbase disabled)\n");
  const auto not_one = run_program(args(dir_.path()), {"TARVEL_ALLOW_LEGACY_MINE=true"});
  EXPECT_EQ(not_one.status, 1);
  EXPECT_EQ(not_one.out.find("WARNING"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::cli
