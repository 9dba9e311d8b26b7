/*
 * Tests how a genesis block gets from a description into a chain. The direct tests hand fields or
 * a GenesisJson to the import and look at what a RecordingTarget was offered; one test runs the
 * same flow against a real Chain. The EnsureGenesisTest cases follow the order of sources: a chain
 * that already has a head, the compiled coinbase, the local genesis.json, then the URLs. They
 * check which source wins, which failures end the search and which are passed over, and what is
 * left on disk.
 */
#include "tarvel/state/chain/genesis_import.h"

#include <atomic>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/files.h"
#include "common/hex.h"
#include "common/http_server.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/genesis_import_test_support.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using testing::mainnet;
using testing::RecordingTarget;
using common::testing::error_of;

// A description of the compiled genesis whose informational members are wrong: they are never
// checked, and a fetched description is written exactly as it came.
GenesisJson served_description(const params::ChainParams& params) {
  // The values are positional, so their order must follow the members of GenesisJson. Port 1
  // differs from the compiled port, which makes the default port one of the wrong informational
  // members.
  return {params.net,          params.chain_id,      params.magic,  1,
          params.genesis_time, params.genesis_bits,  params.genesis_nonce,
          params.genesis_coinbase_tx_hex, "merkle root as served", "hash as served"};
}

// The compiled coinbase with its input's outpoint index set to 0: no longer a coinbase.
std::string non_coinbase_hex(const params::ChainParams& params) {
  // The first "ffffffff" is the outpoint index, because only the version, the input count and the
  // 32 zero bytes of the previous hash come before it; the input's sequence further on stays as it
  // was. The length does not change, so the transaction still decodes and is refused only for not
  // being a coinbase.
  std::string hex = params.genesis_coinbase_tx_hex;
  hex.replace(hex.find("ffffffff"), 8, "00000000");
  return hex;
}

TEST(InitGenesisFromFields, StoresTheCompiledGenesis) {
  const params::ChainParams params = mainnet();
  RecordingTarget target;
  // The spaces and the line feed around the hex show that surrounding whitespace is accepted.
  ASSERT_TRUE(init_genesis_from_fields(params, target, params.genesis_time, params.genesis_bits, params.genesis_nonce,
                                       "  " + params.genesis_coinbase_tx_hex + "\n"));
  // Must stop the test on failure, since the next line indexes the first stored block.
  ASSERT_EQ(target.stored.size(), 1u);
  const wire::BlockV1& block = target.stored[0];
  EXPECT_EQ(common::to_hex(block.header.hash_le()), params.genesis_hash_hex);
  EXPECT_EQ(common::to_hex(block.header.merkle_root), params.genesis_merkle_root_hex);
  EXPECT_EQ(block.header.version, 1);
  EXPECT_EQ(block.header.prev_hash, hash::Hash{});
  EXPECT_EQ(block.txs.size(), 1u);
}

TEST(InitGenesisFromFields, RefusesBadFieldsBeforeTheChainSeesThem) {
  const params::ChainParams params = mainnet();
  const std::string coinbase = params.genesis_coinbase_tx_hex;
  struct Case {
    std::string hex;
    std::uint32_t nonce;
    std::string error;
  };
  // Each row breaks one thing: a blank string, half a byte too many, a whole byte after the
  // transaction, a cut after 10 bytes (version, input count and 5 bytes of the previous hash), a
  // wrong outpoint index, and a nonce one too high. The nonce row keeps the good coinbase, so only
  // the proof of work can fail.
  for (const Case& c : std::vector<Case>{
           {" \t", params.genesis_nonce, "missing genesis coinbase tx hex"},
           {coinbase + "0", params.genesis_nonce, "encoding/hex: odd length hex string"},
           {coinbase + "00", params.genesis_nonce, "coinbase tx has trailing bytes"},
           {coinbase.substr(0, 20), params.genesis_nonce, "short txin"},
           {non_coinbase_hex(params), params.genesis_nonce, "provided tx is not coinbase"},
           {coinbase, params.genesis_nonce + 1, "genesis pow invalid: insufficient work"},
       }) {
    RecordingTarget target;
    auto stored = init_genesis_from_fields(params, target, params.genesis_time, params.genesis_bits, c.nonce, c.hex);
    ASSERT_FALSE(stored) << c.error;
    EXPECT_EQ(stored.error().message(), c.error);
    // RecordingTarget also remembers blocks it refuses, so an empty list proves that no block was
    // handed over at all.
    EXPECT_TRUE(target.stored.empty()) << c.error;
  }
}

TEST(InitGenesisFromJson, ComparesNetThenChainIdThenMagic) {
  const params::ChainParams params = mainnet();
  struct Case {
    std::function<void(GenesisJson&)> alter;
    std::string error;
  };
  // Each row leaves every later member wrong as well, so the message shows which comparison ran
  // first: with net, chain_id and magic all altered, only net is reported.
  for (const Case& c : std::vector<Case>{
           {[](GenesisJson& g) { g.net = "testnet", g.chain_id = "x", g.magic = 1; },
            "genesis net mismatch: want mainnet got testnet"},
           {[](GenesisJson& g) { g.chain_id = "x", g.magic = 1; },
            "genesis chain_id mismatch: want tarvel-v3-pq-clean-mainnet got x"},
           {[](GenesisJson& g) { g.magic = 1; }, "genesis magic mismatch"},
       }) {
    // Built anew for each row, because alter changes it in place.
    GenesisJson genesis = served_description(params);
    c.alter(genesis);
    RecordingTarget target;
    auto stored = init_genesis_from_json(params, target, genesis);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), c.error);
    EXPECT_TRUE(target.stored.empty());
  }
  // The unaltered description still has a false port, merkle root and hash, and its block is
  // stored all the same.
  RecordingTarget target;
  EXPECT_TRUE(init_genesis_from_json(params, target, served_description(params)));
  EXPECT_EQ(target.stored.size(), 1u);
}

// The node's chain behind the flow: the compiled genesis becomes its head, and a second call finds it.
TEST(EnsureGenesisOnChain, StoresTheCompiledGenesisInTheChain) {
  // Declared first and so destroyed last, after the store and the chain that work inside it.
  common::testing::TempDir dir;
  store::DB db = store::testing::open_test_store(dir.path() / "db", "filekv");
  const params::ChainParams params = mainnet();
  auto chain = Chain::open(db, params);
  ASSERT_TRUE(chain) << chain.error().message();
  // Round 0 stores the block and round 1 finds the head already set; both must report true. No
  // URLs are given, so the compiled fields are the source.
  for (int round = 0; round < 2; ++round) {
    auto present = ensure_genesis(params, **chain, dir.path(), {});
    ASSERT_TRUE(present) << present.error().message();
    EXPECT_TRUE(*present);
  }
  auto head = (*chain)->read()->head();
  ASSERT_TRUE(head);
  EXPECT_EQ(common::to_hex(*head), params.genesis_hash_hex);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "mainnet" / "genesis.json"));
}

// GoogleTest builds a new fixture for each test, so the directory and the list of fetched URLs
// start empty every time.
class EnsureGenesisTest : public ::testing::Test {
 protected:
  // The compiled coinbase removed, so the local file and the URLs are consulted.
  params::ChainParams without_compiled_coinbase() const {
    params::ChainParams params = mainnet();
    params.genesis_coinbase_tx_hex.clear();
    return params;
  }
  std::filesystem::path genesis_file() const { return dir_.path() / "mainnet" / "genesis.json"; }

  // Records the URL and then fails, so a test can prove that no URL was tried by finding fetched_
  // empty. The returned function captures this and must not outlive the fixture.
  GenesisFetcher counting_fetcher() {
    return [this](std::string_view url) -> common::Result<GenesisJson> {
      fetched_.emplace_back(url);
      return common::fail("unreachable");
    };
  }

  common::testing::TempDir dir_;
  std::vector<std::string> fetched_;
};

TEST_F(EnsureGenesisTest, CompiledFieldsComeFirstAndWriteTheFile) {
  const params::ChainParams params = mainnet();
  // A file that would be an error if it were consulted, as the next test shows. Success here means
  // the compiled fields were used before the file was looked at.
  ASSERT_TRUE(write_genesis_json_from_struct(params, dir_.path(), GenesisJson{.net = "testnet"}));
  RecordingTarget target;
  const std::vector<std::string> urls{"http://127.0.0.1:1/never"};
  auto present = ensure_genesis(params, target, dir_.path(), urls, counting_fetcher());
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_TRUE(*present);
  ASSERT_EQ(target.stored.size(), 1u);
  EXPECT_TRUE(fetched_.empty());
  // The file written from the compiled parameters carries the real port and hashes, so the three
  // false members of served_description are replaced before comparing.
  GenesisJson compiled = served_description(params);
  compiled.default_port = params.default_port;
  compiled.merkle_root_le = params.genesis_merkle_root_hex;
  compiled.genesis_hash_le = params.genesis_hash_hex;
  EXPECT_EQ(testing::file_text(genesis_file()), encode_genesis_json(compiled));

  // A chain with a head is left alone, whatever the file says.
  std::filesystem::remove(genesis_file());
  // The first call gave the target a head. The file was removed beforehand, so its absence
  // afterwards shows that this call did not write it again.
  present = ensure_genesis(params, target, dir_.path(), urls, counting_fetcher());
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  EXPECT_EQ(target.stored.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(genesis_file()));
}

TEST_F(EnsureGenesisTest, ALocalFileOfAnotherNetworkIsAnErrorAndNoUrlIsTried) {
  const params::ChainParams params = without_compiled_coinbase();
  // Built from mainnet() and not from params, whose coinbase has been cleared. That way the net is
  // the only thing wrong with the description.
  GenesisJson testnet = served_description(mainnet());
  testnet.net = "testnet";
  // The folder comes from params.net, so a description that says testnet still lands in the
  // mainnet folder, where the import will look.
  ASSERT_TRUE(write_genesis_json_from_struct(params, dir_.path(), testnet));
  RecordingTarget target;
  const std::vector<std::string> urls{"http://127.0.0.1:1/a"};
  auto present = ensure_genesis(params, target, dir_.path(), urls, counting_fetcher());
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "genesis net mismatch: want mainnet got testnet");
  // A readable file for the wrong network ends the search with an error, unlike a file that does
  // not decode, which is passed over in favour of the URLs.
  EXPECT_TRUE(fetched_.empty());
}

TEST_F(EnsureGenesisTest, AValidLocalFileIsUsedAndNotRewritten) {
  const params::ChainParams params = without_compiled_coinbase();
  GenesisJson local = served_description(mainnet());
  // A marker in a member that is not checked: it would be lost if the import rewrote the file with
  // the compiled hash.
  local.genesis_hash_le = "kept";
  ASSERT_TRUE(write_genesis_json_from_struct(params, dir_.path(), local));
  RecordingTarget target;
  auto present = ensure_genesis(params, target, dir_.path(), {}, counting_fetcher());
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(target.stored.size(), 1u);
  EXPECT_EQ(testing::file_text(genesis_file()), encode_genesis_json(local));
}

TEST_F(EnsureGenesisTest, UrlsAreTriedInOrderUntilOneStoresTheBlock) {
  const params::ChainParams params = without_compiled_coinbase();
  const std::string served = encode_genesis_json(served_description(mainnet()));
  // Atomic because the handler may count on a server thread while the test reads. The counters and
  // the served text are declared before the server, so they outlive the handler that refers to
  // them.
  std::atomic<int> requests_a = 0, requests_b = 0;
  auto server = common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    const std::string& path = exchange.request().path;
    if (path == "/a") {
      ++requests_a;
      (void)exchange.respond({.status = 404, .body = "not here"});
    } else {
      ++requests_b;
      (void)exchange.respond({.status = 200, .body = served});
    }
  });
  ASSERT_TRUE(server);
  const std::string base = "http://" + (*server)->address();
  // A broken local file is passed over like a missing one.
  ASSERT_TRUE(common::make_directories(genesis_file().parent_path(), 0755));
  // This text does not decode, so the file source yields nothing and the URLs get their turn.
  ASSERT_TRUE(common::write_file_atomic(genesis_file(), common::as_bytes("{broken"), 0644));

  RecordingTarget target;
  // The first entry has spaces around it and must be trimmed to reach /a, the blank entry is
  // skipped, and the 404 from /a moves the search on to /b.
  const std::vector<std::string> urls{" " + base + "/a ", "  ", base + "/b"};
  // No fetcher is passed, so real requests go to the server above.
  auto present = ensure_genesis(params, target, dir_.path(), urls);
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_TRUE(*present);
  EXPECT_EQ(requests_a.load(), 1);
  EXPECT_EQ(requests_b.load(), 1);
  ASSERT_EQ(target.stored.size(), 1u);
  EXPECT_EQ(common::to_hex(target.stored[0].header.hash_le()), mainnet().genesis_hash_hex);
  // The broken file has been replaced by the description that succeeded, with its false port and
  // hashes intact.
  EXPECT_EQ(testing::file_text(genesis_file()), served);
}

TEST_F(EnsureGenesisTest, FetchErrorsAndRefusalsAreDroppedAndNothingIsWritten) {
  const params::ChainParams params = without_compiled_coinbase();
  // One path for each way a source can fail: a bad status, a body that is not JSON, and a good
  // description whose block the target will refuse.
  auto server = common::http::Server::start({}, [&](common::http::Exchange& exchange) {
    const std::string& path = exchange.request().path;
    if (path == "/teapot") {
      (void)exchange.respond({.status = 418});
    } else if (path == "/json") {
      (void)exchange.respond({.status = 200, .body = encode_genesis_json(served_description(mainnet()))});
    } else {
      (void)exchange.respond({.status = 200, .body = "not json"});
    }
  });
  ASSERT_TRUE(server);
  const std::string base = "http://" + (*server)->address();
  EXPECT_EQ(error_of(fetch_genesis_json(base + "/teapot")).message(), "http 418");
  EXPECT_TRUE(error_of(fetch_genesis_json(base + "/garbage")).message().starts_with("invalid json at byte 0"));

  RecordingTarget target;
  target.refusal = "genesis hash mismatch";
  const std::vector<std::string> urls{base + "/teapot", base + "/garbage", base + "/json"};
  auto present = ensure_genesis(params, target, dir_.path(), urls);
  ASSERT_TRUE(present) << present.error().message();
  // Running out of sources is not an error: the call succeeds with false, meaning that the chain
  // still has no genesis.
  EXPECT_FALSE(*present);
  EXPECT_EQ(target.stored.size(), 1u);  // only the decodable description reached the chain
  EXPECT_FALSE(std::filesystem::exists(genesis_file()));

  // A refused block does not set the target's head, so the chain still counts as empty, and with
  // no URLs left to try the answer is false again.
  present = ensure_genesis(params, target, dir_.path(), {});
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
}

}  // namespace
}  // namespace tarvel::chain
