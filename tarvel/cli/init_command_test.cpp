/*
 * Checks genesis creation at two levels. The first tests call init_genesis_from_options with a
 * recording target, which shows what would be stored without the chain's own refusal. The
 * InitProgram tests run the whole command against a file store in a temporary directory and
 * compare status, standard output and error stream. Tests that also open that store themselves do
 * so in an inner scope, so that it is closed before a run that needs it.
 */
#include "tarvel/cli/init_command.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/cli/cli_test_support.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/cli/store_open.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/genesis.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/chain/genesis_import_test_support.h"

namespace tarvel::cli {
namespace {

using chain::testing::RecordingTarget;
using testing::mainnet;
using testing::run_program;
using common::testing::error_of;

// The expected values come from the same parameters the function reads its defaults from, but the
// hash and Merkle root are computed from the built block, so a wrongly assembled block does not
// match them.
TEST(InitGenesisFromOptions, CompiledFieldsGiveTheCompiledGenesis) {
  const params::ChainParams params = mainnet();
  // -time 2^32 keeps its low 32 bits, 0, which takes the compiled time.
  for (const GenesisOptions& options : {GenesisOptions{}, GenesisOptions{.time = 1ull << 32}}) {
    // A fresh target for each round keeps the count of stored blocks at one per call.
    RecordingTarget target;
    auto initialized = init_genesis_from_options(params, target, options);
    ASSERT_TRUE(initialized) << initialized.error().message();
    EXPECT_EQ(common::to_hex(initialized->hash), params.genesis_hash_hex);
    EXPECT_EQ(common::to_hex(initialized->merkle_root), params.genesis_merkle_root_hex);
    // One transaction: the Merkle root is its id.
    EXPECT_EQ(initialized->coinbase_txid, initialized->merkle_root);
    EXPECT_EQ(initialized->time, params.genesis_time);
    EXPECT_EQ(initialized->bits, params.genesis_bits);
    EXPECT_EQ(initialized->nonce, params.genesis_nonce);
    EXPECT_EQ(target.stored.size(), 1u);
  }
}

// A nonce is searched only for changed fields and -nonce 0; the chain then decides (it refuses
// anything but the compiled genesis, which the stand-in does not).
TEST(InitGenesisFromOptions, SearchesANonceOnlyForChangedFieldsAndNoNonce) {
  const params::ChainParams params = mainnet();
  RecordingTarget target;
  // Time 1 differs from the compiled time and -nonce stays 0, which together permit the search.
  auto searched = init_genesis_from_options(params, target, {.time = 1});
  ASSERT_TRUE(searched) << searched.error().message();
  ASSERT_EQ(target.stored.size(), 1u);
  // A copy of the stored header, since the loop below overwrites its nonce.
  pow::HeaderV1 header = target.stored[0].header;
  EXPECT_EQ(header.time, 1u);
  EXPECT_TRUE(pow::validate_header_pow(header, params));
  // At most 2000 nonces below the stored one are tried, which bounds the running time. A stored
  // nonce of 300 would mean 300 checks, and a nonce of 0 none.
  for (std::uint32_t earlier = 0; earlier < std::min<std::uint32_t>(header.nonce, 2000); ++earlier) {
    header.nonce = earlier;
    ASSERT_FALSE(pow::validate_header_pow(header, params)) << "not the first passing nonce";
  }

  struct Case {
    GenesisOptions options;
    std::string error;
  };
  // The rows follow the order of the function: the two coinbase errors come from parsing, before
  // any proof of work, and the others from settling the nonce. The first two rows give a nonce, so
  // the search is ruled out even where the time has changed.
  for (const Case& c : std::vector<Case>{
           {{.time = 1, .nonce = 5}, "genesis pow invalid: insufficient work"},
           // The compiled fields with another nonce: nothing changed, so no search.
           {{.nonce = params.genesis_nonce + 1}, "genesis pow invalid: insufficient work"},
           {{.bits = 0x1f7fffff}, "genesis nonce wrapped during auto-search"},  // above the limit: no nonce helps
           {{.coinbase = params.genesis_coinbase_tx_hex + "00"}, "coinbase tx has trailing bytes"},
           {{.coinbase = "zz"}, "encoding/hex: invalid byte: U+007A 'z'"},
       }) {
    // Its own target lets each case prove that the failure came before anything was stored.
    RecordingTarget refused;
    auto initialized = init_genesis_from_options(params, refused, c.options);
    ASSERT_FALSE(initialized) << c.error;
    EXPECT_EQ(initialized.error().message(), c.error);
    EXPECT_TRUE(refused.stored.empty()) << c.error;
  }

  // With the compiled coinbase cleared and none in the options, both sources are blank, the one
  // way to reach this error.
  params::ChainParams no_coinbase = params;
  no_coinbase.genesis_coinbase_tx_hex.clear();
  RecordingTarget none;
  EXPECT_EQ(error_of(init_genesis_from_options(no_coinbase, none, {})).message(),
            "missing -coinbase and params.GenesisCoinbaseTxHex is empty");
}

// Gives each test its own directory. init_args and store_options name the same directory and
// backend, so a test can prepare a store directly and then run the program on it.
class InitProgram : public ::testing::Test {
 protected:
  std::vector<std::string> init_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"init", "-datadir", dir_.path().string(), "-db-backend", "filekv"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  StoreOptions store_options() const { return testing::filekv_store(dir_.path()); }

  common::testing::TempDir dir_;
};

// The run asks for testnet, yet the report and the path say mainnet: the printed name is that of
// the parameters the store was opened with, not the option's text.
TEST_F(InitProgram, InitialisesTheCompiledGenesisOnce) {
  const params::ChainParams params = mainnet();
  const auto first = run_program(init_args({"-net", "testnet"}));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "GENESIS INITIALIZED\n"
                       "net=mainnet db=" + (dir_.path() / "mainnet" / "db").string() + "\n"
                       "genesis_hash(le)=" + params.genesis_hash_hex + "\n"
                       "merkle_root(le)=" + params.genesis_merkle_root_hex + "\n"
                       "coinbase_txid(le)=" + params.genesis_merkle_root_hex + "\n"
                       "time=1736640000 bits=0x1e0fffff nonce=786668\n");
  EXPECT_EQ(first.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "mainnet" / "genesis.json"));

  // The second run finds a head other than zero, so it reports height 0 with status 0 and creates
  // nothing.
  const auto again = run_program(init_args());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "db already initialized: head=" + params.genesis_hash_hex + " height=0\n");
}

// Changed fields get a nonce that meets their bits, and then the chain refuses a first block that
// is not the compiled genesis.
TEST_F(InitProgram, ChangedFieldsAreSearchedThenRefusedByTheChain) {
  // The search succeeds, so the message is the chain's own refusal. It comes after the store
  // opened, hence status 2 and an empty standard output.
  const auto run = run_program(init_args({"-time", "1"}));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "genesis header mismatch\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(InitProgram, FieldErrorsEndWithStatusTwo) {
  const params::ChainParams params = mainnet();
  const auto trailing = run_program(init_args({"-coinbase", params.genesis_coinbase_tx_hex + "00"}));
  EXPECT_EQ(trailing.status, 2);
  EXPECT_EQ(trailing.err, "coinbase tx has trailing bytes\n");
  EXPECT_EQ(trailing.out, "");

  // An explicit nonce is checked as given: 5 does not pass with time 1, and no search replaces it.
  const auto no_search = run_program(init_args({"-nonce", "5", "-time", "1"}));
  EXPECT_EQ(no_search.status, 2);
  EXPECT_EQ(no_search.err, "genesis pow invalid: insufficient work\n");

  // A malformed number already fails in option parsing, before a store is opened, and the usage
  // text follows the message.
  const auto bad_option = run_program(init_args({"-nonce", "x"}));
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_TRUE(bad_option.err.starts_with("invalid value \"x\" for flag -nonce: ")) << bad_option.err;
  EXPECT_NE(bad_option.err.find("Usage of init:"), std::string::npos);
}

TEST_F(InitProgram, AnInitialisedStoreIsReportedAndLeftAlone) {
  const params::ChainParams params = mainnet();
  {
    // The block goes straight into the database rather than through the command, so the report
    // depends on the stored head alone. The scope closes the store before the program opens it.
    auto opened = open_chain(store_options(), params::empty_env());
    ASSERT_TRUE(opened);
    chain::testing::store_canonical(*opened->db, wire::genesis_block(params, params.genesis_nonce), 0);
  }
  const auto run = run_program(init_args());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "db already initialized: head=" + params.genesis_hash_hex + " height=0\n");
  EXPECT_EQ(run.err, "");
}

// The store does not open: the texts go to standard output as ever, but the status is 1, not 0.
TEST_F(InitProgram, AStoreThatWillNotOpenEndsWithStatusOne) {
  {
    // The holder stays open while the program runs, so the lock is refused. It is released at the
    // end of the scope, which leaves the backend name as the cause of the second failure below.
    auto holder = open_chain(store_options(), params::empty_env());
    ASSERT_TRUE(holder);
    const auto locked = run_program(init_args());
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.out, datadir_lock_notice(dir_.path().string(), common::Error(store::kDatadirLockedError)));
    EXPECT_EQ(locked.err, "");
  }
  const auto unsupported = run_program({"init", "-datadir", dir_.path().string(), "-db-backend", "leveldb"});
  EXPECT_EQ(unsupported.status, 1);
  EXPECT_EQ(unsupported.out, "openChain error: unsupported db backend: \"leveldb\" (db=" +
                                 (dir_.path() / "mainnet" / "db").string() + ")\n");
}

}  // namespace
}  // namespace tarvel::cli
