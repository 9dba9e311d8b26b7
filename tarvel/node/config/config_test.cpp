/*
 * Exercises the configuration code through load, using a made-up environment so that variables of
 * the real process cannot affect the results. The fixture writes JSON files into a temporary
 * directory and offers two helpers, one returning the loaded result and one reducing it to an
 * error text. Parsing and validation rules are covered by tables of cases, where each row gives
 * the variables and the expected outcome. The comma splitter is tested directly, without the
 * fixture.
 */
#include "tarvel/node/config/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir_test_support.h"

namespace tarvel::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

Environment fake_env(Vars vars) {
  // The map is moved into the closure, so the returned function owns its variables and can outlive
  // the caller's map.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

class ConfigTest : public ::testing::Test {
 protected:
  std::string write_file(std::string_view text) {
    const auto path = dir_.path() / "tarvel.json";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // load opens the file. A second call in the same test replaces the first file, since the name
    // is fixed.
    std::ofstream(path) << text;
    return path.string();
  }
  common::Result<Config> load_with(Vars vars, Keys keys = {}, std::string_view path = "") {
    // With the default empty path no file is read, and only defaults, variables and keys take
    // part.
    return load(path, keys, fake_env(std::move(vars)));
  }
  std::string error_of(Vars vars, Keys keys = {}, std::string_view path = "") {
    auto loaded = load_with(std::move(vars), std::move(keys), path);
    // A successful load yields the marker "<loaded>", so tables can expect success and failure
    // with the same string comparison.
    return loaded ? "<loaded>" : loaded.error().message();
  }

  // GoogleTest creates a new fixture object for each test, so files from one test are not seen by
  // another.
  common::testing::TempDir dir_;
};

TEST_F(ConfigTest, NothingGivenYieldsTheDefaults) {
  // The path of two spaces also checks that a blank path means no file, not a failed open.
  auto c = load_with({}, {}, "  ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->chain.network, "mainnet");
  EXPECT_EQ(c->chain.data_dir, "./data");
  EXPECT_TRUE(c->p2p.relay.empty());
  EXPECT_TRUE(c->p2p.relay_auto);
  EXPECT_TRUE(c->p2p.relay_bootstrap.empty());
  EXPECT_EQ(c->p2p.relay_port_min, 8440);
  EXPECT_EQ(c->p2p.relay_port_max, 8450);
  EXPECT_TRUE(c->p2p.relay_prefer_443);
  EXPECT_FALSE(c->p2p.relay_insecure_skip_verify);
  EXPECT_EQ(c->storage.backend, "lsm");
  EXPECT_EQ(c->storage.cache_mb, 512);
  EXPECT_EQ(c->storage.sync, "safe");
  EXPECT_FALSE(c->storage.sync_forced);
  EXPECT_FALSE(c->metrics.enable);
  EXPECT_EQ(c->metrics.listen, "127.0.0.1:19090");
  EXPECT_EQ(c->mempool.max_bytes, 0u);
}

TEST_F(ConfigTest, KeyBeatsVariableBeatsFileBeatsDefault) {
  // The file gives cache_mb 100, the variable 200 and the key 300, so the value read back shows
  // which layer won. The other fields each stop at a lower layer.
  const auto path = write_file(R"({"storage":{"cache_mb":100,"path":"/file","sync":"normal"},)"
                               R"("chain":{"datadir":"/file-data"}})");
  auto c = load_with({{"TARVEL_STORAGE_CACHE_MB", "200"}, {"TARVEL_STORAGE_PATH", "/env"}},
                     {{"storage.cache_mb", "300"}, {"storage.path", ""}}, path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->storage.cache_mb, 300);        // key
  EXPECT_EQ(c->storage.path, "/env");         // empty key text changes nothing
  EXPECT_EQ(c->storage.sync, "normal");       // file
  EXPECT_EQ(c->chain.data_dir, "/file-data"); // file
  EXPECT_EQ(c->storage.backend, "lsm");       // default
}

TEST_F(ConfigTest, FileKeysMatchWithoutCaseAndListsReplaceTheDefault) {
  // Section and field names are written in mixed case on purpose, and "unknown" checks that an
  // unlisted field is ignored.
  const auto path = write_file(R"({"P2P":{"Relay_Bootstrap":["10.0.0.1"],"RELAY":["wss://a/ws"],"relay_auto":false,)"
                               R"("unknown":1},"Metrics":{"ENABLE":true},"mempool":{"max_bytes":18446744073709551615}})");
  auto c = load_with({}, {}, path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->p2p.relay_bootstrap, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(c->p2p.relay, std::vector<std::string>{"wss://a/ws"});
  EXPECT_FALSE(c->p2p.relay_auto);
  EXPECT_TRUE(c->metrics.enable);
  // This is the largest unsigned 64-bit value; it would not survive a detour through a signed
  // integer or a double.
  EXPECT_EQ(c->mempool.max_bytes, 18446744073709551615u);
}

TEST_F(ConfigTest, BadFilesFailWithTheirCause) {
  // The expected text includes the wrapping prefix as well as the cause, so a change to either one
  // fails the test.
  EXPECT_EQ(error_of({}, {}, (dir_.path() / "absent.json").string()),
            "read config file: open " + (dir_.path() / "absent.json").string() + ": no such file or directory");
  // The truncated document is 11 bytes long, so the error position is its end.
  EXPECT_EQ(error_of({}, {}, write_file("{\"storage\":")), "parse config file: invalid json at byte 11: incomplete JSON");
  // The valid sync field comes first, and the error must still name the full dotted path of the
  // field that failed.
  EXPECT_EQ(error_of({}, {}, write_file(R"({"storage":{"sync":"fast","cache_mb":"64"}})")),
            "parse config file: json: cannot unmarshal string into storage.cache_mb of type int64");
  EXPECT_EQ(error_of({}, {}, write_file(R"({"p2p":{"relay_port_min":-1.5}})")),
            "parse config file: json: cannot unmarshal number -1.5 into p2p.relay_port_min of type int64");
  // The name is not cut at a zero byte, which would open another file.
  const std::string with_nul = write_file("{}") + std::string(1, '\0') + "x";
  // Searching with rfind from position 0 tests for a prefix. The file before the zero byte holds a
  // valid "{}", so a shortened name would load and give "<loaded>" instead.
  EXPECT_EQ(error_of({}, {}, with_nul).rfind("read config file: open ", 0), 0u);
}

TEST_F(ConfigTest, VariablesAreParsedAsTheirTableSays) {
  // Rows that expect a default, such as 512 for " 64", show that unparsable text was skipped
  // without an error. Compare " 7 " for the transaction rate, which is trimmed first and gives 7.
  // The row with the "_PER_S" variable expects 0 because no setting has that name.
  const struct {
    Vars vars;
    // Each check looks only at the fields its row is about.
    std::function<void(const Config&)> check;
  } cases[] = {
      {{{"TARVEL_STORAGE_CACHE_MB", " 64"}}, [](const Config& c) { EXPECT_EQ(c.storage.cache_mb, 512); }},
      {{{"TARVEL_STORAGE_CACHE_MB", "64"}}, [](const Config& c) { EXPECT_EQ(c.storage.cache_mb, 64); }},
      {{{"TARVEL_STORAGE_CACHE_MB", "+64"}}, [](const Config& c) { EXPECT_EQ(c.storage.cache_mb, 64); }},
      {{{"TARVEL_P2P_RELAY_PORT_MIN", "9000 "}}, [](const Config& c) { EXPECT_EQ(c.p2p.relay_port_min, 8440); }},
      {{{"TARVEL_P2P_TX_RATE_LIMIT", " 7 "}, {"TARVEL_P2P_TX_RATE_BURST", "9"}},
       [](const Config& c) {
         EXPECT_EQ(c.p2p.tx_rate_limit_per_s, 7);
         EXPECT_EQ(c.p2p.tx_rate_burst, 9);
       }},
      {{{"TARVEL_P2P_TX_RATE_LIMIT_PER_S", "7"}}, [](const Config& c) { EXPECT_EQ(c.p2p.tx_rate_limit_per_s, 0); }},
      {{{"TARVEL_MEMPOOL_MAX_BYTES", " 1000 "}}, [](const Config& c) { EXPECT_EQ(c.mempool.max_bytes, 1000u); }},
      {{{"TARVEL_MEMPOOL_MAX_BYTES", "-1"}}, [](const Config& c) { EXPECT_EQ(c.mempool.max_bytes, 0u); }},
      {{{"TARVEL_MEMPOOL_MAX_BYTES", "18446744073709551616"}}, [](const Config& c) { EXPECT_EQ(c.mempool.max_bytes, 0u); }},
      {{{"TARVEL_P2P_RELAY", ","}}, [](const Config& c) { EXPECT_TRUE(c.p2p.relay.empty()); }},
      {{{"TARVEL_P2P_RELAY", " a , ,\tb,"}},
       [](const Config& c) { EXPECT_EQ(c.p2p.relay, (std::vector<std::string>{"a", "b"})); }},
      {{{"TARVEL_P2P_RELAY_BOOTSTRAP", "h1,h2"}},
       [](const Config& c) { EXPECT_EQ(c.p2p.relay_bootstrap, (std::vector<std::string>{"h1", "h2"})); }},
      {{{"TARVEL_P2P_RELAY_AUTO", "maybe"}}, [](const Config& c) { EXPECT_TRUE(c.p2p.relay_auto); }},
      {{{"TARVEL_P2P_RELAY_AUTO", " OFF "}}, [](const Config& c) { EXPECT_FALSE(c.p2p.relay_auto); }},
      {{{"TARVEL_P2P_RELAY_PREFER_443", "n"}}, [](const Config& c) { EXPECT_FALSE(c.p2p.relay_prefer_443); }},
      {{{"TARVEL_P2P_RELAY_INSECURE_SKIP_VERIFY", "Y"}},
       [](const Config& c) { EXPECT_TRUE(c.p2p.relay_insecure_skip_verify); }},
      {{{"TARVEL_METRICS_ENABLE", "y"}}, [](const Config& c) { EXPECT_FALSE(c.metrics.enable); }},
      {{{"TARVEL_METRICS_ENABLE", " ON "}}, [](const Config& c) { EXPECT_TRUE(c.metrics.enable); }},
      {{{"TARVEL_METRICS_LISTEN", " 127.0.0.1:1 "}},
       [](const Config& c) { EXPECT_EQ(c.metrics.listen, " 127.0.0.1:1 "); }},
      {{{"TARVEL_P2P_ADVERTISE", " 1.2.3.4:28444 "}},
       [](const Config& c) { EXPECT_EQ(c.p2p.advertise, "1.2.3.4:28444"); }},
      {{{"TARVEL_CHAIN_DATADIR", " /d "}, {"TARVEL_STORAGE_BACKEND", " FileKV "}},
       [](const Config& c) {
         // The data directory keeps its spaces while the back end is trimmed and lower-cased: only
         // some text settings are normalised.
         EXPECT_EQ(c.chain.data_dir, " /d ");
         EXPECT_EQ(c.storage.backend, "filekv");
       }},
      {{{"TARVEL_CHAIN_NETWORK", "MAINNET "}, {"TARVEL_STORAGE_SYNC", "FAST"}},
       [](const Config& c) {
         // The network has to be cleaned before the sync rule can match, so this row covers both
         // steps together.
         EXPECT_EQ(c.chain.network, "mainnet");
         EXPECT_EQ(c.storage.sync, "normal");
         EXPECT_TRUE(c.storage.sync_forced);
       }},
      {{{"TARVEL_STORAGE_CACHE_MB", ""}}, [](const Config& c) { EXPECT_EQ(c.storage.cache_mb, 512); }},
  };
  for (const auto& c : cases) {
    auto loaded = load_with(c.vars);
    // Runs before the value check, which dereferences the result. The message names the first
    // variable in map order, so each row needs at least one.
    ASSERT_TRUE(loaded) << c.vars.begin()->first << ": " << loaded.error().message();
    // The checks fail inside a lambda shared by no other row; the trace adds the variable and its
    // text to the failure report.
    SCOPED_TRACE(c.vars.begin()->first + "=" + c.vars.begin()->second);
    c.check(*loaded);
  }
}

TEST_F(ConfigTest, DottedKeysParseLikeTheirVariables) {
  auto c = load_with({{"TARVEL_P2P_RELAY", "env"}},
                     {{"p2p.relay", ","}, {"p2p.tx_rate_limit_per_s", " 5"}, {"storage.cache_mb", " 8"},
                      {"metrics.enable", "yes"}, {"storage.sync", "Fast"}});
  ASSERT_TRUE(c) << c.error().message();
  // The key "," is not empty text, so it is applied and replaces the variable's list with an empty
  // one. An empty key would have left "env" in place.
  EXPECT_TRUE(c->p2p.relay.empty());
  EXPECT_EQ(c->p2p.tx_rate_limit_per_s, 5);
  // " 8" is not trimmed for this setting, so the default stays, whereas " 5" above is trimmed and
  // accepted.
  EXPECT_EQ(c->storage.cache_mb, 512);
  EXPECT_TRUE(c->metrics.enable);
  // "Fast" given as a key goes through the same normalisation as a variable.
  EXPECT_TRUE(c->storage.sync_forced);
}

TEST_F(ConfigTest, ValidationReportsTheFirstFailure) {
  // Most rows break two rules at once, and the expected message shows which check comes first. A
  // back end of " " is reported as "" because the message is built after trimming. A lower port
  // bound of -1 is reported with 8450, the default upper bound. The last row has equal bounds and
  // must load.
  const struct {
    Vars vars;
    std::string_view error;
  } cases[] = {
      {{{"TARVEL_CHAIN_NETWORK", "Testnet"}, {"TARVEL_STORAGE_BACKEND", "x"}}, R"(invalid chain.network: "testnet")"},
      {{{"TARVEL_STORAGE_BACKEND", " "}, {"TARVEL_STORAGE_SYNC", "x"}}, R"(invalid storage.backend: "")"},
      {{{"TARVEL_STORAGE_BACKEND", "rocks\n"}}, R"(invalid storage.backend: "rocks")"},
      {{{"TARVEL_STORAGE_SYNC", "always"}, {"TARVEL_STORAGE_CACHE_MB", "-1"}}, R"(invalid storage.sync: "always")"},
      {{{"TARVEL_STORAGE_CACHE_MB", "-1"}, {"TARVEL_P2P_TX_RATE_BURST", "-1"}}, "invalid storage.cache_mb: -1"},
      {{{"TARVEL_P2P_TX_RATE_BURST", "-1"}, {"TARVEL_P2P_RELAY_PORT_MIN", "-1"}}, "invalid p2p tx rate limits"},
      {{{"TARVEL_P2P_RELAY_PORT_MIN", "20"}, {"TARVEL_P2P_RELAY_PORT_MAX", "10"}}, "invalid p2p relay port range: 20..10"},
      {{{"TARVEL_P2P_RELAY_PORT_MIN", "-1"}}, "invalid p2p relay port range: -1..8450"},
      {{{"TARVEL_P2P_RELAY_PORT_MIN", "10"}, {"TARVEL_P2P_RELAY_PORT_MAX", "10"}}, "<loaded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.vars), c.error);
}

TEST(SplitCsv, TrimsAndDropsEmptyPiecesKeepingOrderAndDuplicates) {
  using List = std::vector<std::string>;
  EXPECT_EQ(split_csv(""), List{});
  // Text of only spaces gives an empty list, not a list holding one empty string.
  EXPECT_EQ(split_csv("  "), List{});
  EXPECT_EQ(split_csv(" , ,, "), List{});
  EXPECT_EQ(split_csv("a"), List{"a"});
  // The text splits into five pieces, two of them empty, and the three left keep their order.
  // Spaces around a piece go, and the closing comma adds nothing.
  EXPECT_EQ(split_csv(" http://a/g.json ,, b ,a,"), (List{"http://a/g.json", "b", "a"}));
}

}  // namespace
}  // namespace tarvel::config
