// The seed registry: its entries from the settings and the variable, and its answer over HTTP.
#include "tarvel/merchant/chainview/seed_registry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/json_reader.h"
#include "common/mutex.h"
#include "tarvel/merchant/routes/chain_test_support.h"

namespace tarvel::merchant {
namespace {

using testing::ChainTest;

// seed_registry_entries requires a configuration with its defaults applied, so each configuration
// here passes through apply_defaults first. The parameter is taken by value, which lets a test
// hand over a temporary holding just the settings it cares about.
Config defaulted(Config config = {}) {
  apply_defaults(config);
  return config;
}

TEST(SeedRegistry, ExtraSeedsSkipBlanksAndRepeatsOfAnyAddressSoFar) {
  const Config config = defaulted({.seed_addresses = {"seed-na.example:28444", "", ""}, .seed_dns_zone = "seeds.example"});
  const struct {
    std::string extra;
    std::vector<std::string> added;  // addresses of the entries after the three built-in ones
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"x, ,x,y", {"x", "y"}},
      {"seed-na.example:28444,127.0.0.2:28444", {}},
      {"SEED-NA.example:28444", {"SEED-NA.example:28444"}},
      {" y ,x,y", {"y", "x"}},
  };
  for (const auto& c : cases) {
    const auto entries = seed_registry_entries(config, c.extra);
    ASSERT_EQ(entries.size(), 3 + c.added.size()) << c.extra;
    // Numbers are given to kept entries, not to pieces of the text: in "x, ,x,y" the blank and the
    // repeat use up no number, so x is 4 and y is 5.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].sequence, static_cast<std::int64_t>(i + 1));
    for (std::size_t i = 0; i < c.added.size(); ++i) EXPECT_EQ(entries[3 + i].address, c.added[i]) << c.extra;
  }
  const auto entries = seed_registry_entries(config, "x, ,x,y");
  EXPECT_EQ(common::to_json(entries[0]).value(),
            R"({"sequence":1,"seed_id":"seed-0001","code":"NA-1","role":"canonical-relay","region":"North America",)"
            R"("address":"seed-na.example:28444","dns_name":"seed-0001.seeds.example","status":"active",)"
            R"("canonical":true,"public_p2p":true,"can_mine":false,"notes":"US public ingress / relay"})");
  EXPECT_EQ(common::to_json(entries[2]).value(),
            R"({"sequence":3,"seed_id":"seed-0003","code":"EU-1","role":"canonical-miner-relay","region":"Europe",)"
            R"("address":"127.0.0.3:28444","dns_name":"seed-0003.seeds.example","status":"active",)"
            R"("canonical":true,"public_p2p":true,"can_mine":true,"notes":"EU miner + dashboard backend"})");
  EXPECT_EQ(entries[1].code, "AP-1");
  EXPECT_EQ(entries[1].region, "Asia / Singapore");
  // Index 4 is y, the second extra. Its seed_id, code and DNS name are all built from sequence 5,
  // while role, status and canonical mark it as a candidate rather than a configured relay.
  EXPECT_EQ(common::to_json(entries[4]).value(),
            R"({"sequence":5,"seed_id":"seed-0005","code":"EXT-5","role":"candidate-relay","region":"external",)"
            R"("address":"y","dns_name":"seed-0005.seeds.example","status":"candidate","canonical":false,)"
            R"("public_p2p":true,"can_mine":false,"notes":"added from TARVEL_CR5T18_EXTRA_SEEDS"})");
}

// Runs the registry behind the HTTP routes with a replaced environment lookup, so a test can
// change the variable between requests without touching the process environment.
class SeedRegistryOverHttp : public ChainTest {
 protected:
  void SetUp() override {
    // No test here sets up a node at this URL, and the registry is still expected to answer 200,
    // so it must not depend on a node call.
    start(defaulted({.rpc_url = "http://127.0.0.1:1"}));
    service_->set_env([this](const std::string& name) -> std::optional<std::string> {
      common::MutexLock lock(mutex_);
      // Other names read as unset, which keeps the real environment out of the result.
      if (name != kExtraSeedsVariable) return std::nullopt;
      return extra_;
    });
  }
  void set_extra(std::optional<std::string> extra) {
    // The lookup set in SetUp takes the same mutex, so the value can be replaced while the service
    // is running.
    common::MutexLock lock(mutex_);
    extra_ = std::move(extra);
  }
  common::Mutex mutex_;
  std::optional<std::string> extra_ GUARDED_BY(mutex_);
};

TEST_F(SeedRegistryOverHttp, AnswersTheRegistryInByteOrderWithEntriesInFieldOrder) {
  set_extra("x, ,x,y");
  const auto answer = get("/api/v1/seed-registry");
  ASSERT_EQ(answer.status, 200U);
  const auto registry = common::json::parse(answer.body).value().as_object();
  std::vector<std::string> keys;
  for (const auto& member : registry) keys.emplace_back(member.key());
  // The keys are collected in the order of the body, so this checks the sorted order of the top
  // level as well as the set of names.
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_archive_script", "candidate_input", "entries", "generated_at",
                                            "manifest_config_output", "marker", "network", "ok", "onboarding",
                                            "registry_output", "seed_count", "sequence_policy", "version"}));
  EXPECT_EQ(registry.at("seed_count"), 5);
  EXPECT_EQ(registry.at("entries").as_array().size(), 5U);
  EXPECT_EQ(registry.at("generated_at"), "2027-01-15T08:00:00Z");
  EXPECT_EQ(registry.at("marker"), "TARVEL_CR5T18_SEED_RELAY_REGISTRY=1");
  // Matched as text because the order of keys and the indentation are part of what is checked;
  // unlike the registry around them, entries start with "sequence", not with the alphabetically
  // first key.
  EXPECT_NE(answer.body.find("    {\n      \"sequence\": 4,\n      \"seed_id\": \"seed-0004\",\n      \"code\": \"EXT-4\","),
            std::string::npos)
      << answer.body;
  EXPECT_NE(answer.body.find("  \"onboarding\": {\n    \"must_expose_p2p\": true,\n    \"must_match_mainnet_genesis\": "
                             "true,\n    \"must_not_expose_rpc\": true,\n    \"p2p_port\": 28444,\n    "
                             "\"public_node_marker\": \"TARVEL_CR5T18_PUBLIC_NODE_ONBOARDING=1\",\n    "
                             "\"recommended_seed_manifest_url\": \"/seed-manifest.json\",\n    "
                             "\"rpc_must_be_loopback_only\": true\n  },\n"),
            std::string::npos)
      << answer.body;

  // The metrics follow the variable at every scrape.
  EXPECT_NE(get("/metrics").body.find("\ntarvel_seed_registry_entries 5\n"), std::string::npos);
  // An unset variable leaves the three built-in entries, and the next request must show it without
  // a restart.
  set_extra(std::nullopt);
  EXPECT_EQ(common::json::parse(get("/api/v1/seed-registry").body).value().at("seed_count"), 3);
  EXPECT_NE(get("/metrics").body.find("\ntarvel_seed_registry_entries 3\n"), std::string::npos);
  EXPECT_EQ(request({.method = "HEAD", .path = "/api/v1/seed-registry"}).status, 405U);
}

}  // namespace
}  // namespace tarvel::merchant
