// The liveness and readiness probes and the wallet-lite gauges of "/metrics", through the whole
// chain against a scripted node.
#include "tarvel/merchant/routes/probes.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "tarvel/merchant/routes/chain_test_support.h"
#include "tarvel/merchant/routes/metrics.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::ChainTest;
using testing::error_body;
using wallet::testing::ScriptedNode;

class Probes : public ChainTest {
 protected:
  // The scripted node is a member, so it is already built when its URL goes into the service's
  // configuration.
  void SetUp() override { start({.rpc_url = node_.url()}); }
  boost::json::value json(std::string_view path) { return common::json::parse(get(std::string(path)).body).value(); }
  ScriptedNode node_;
};

TEST_F(Probes, LivenessAsksNothingOfTheNode) {
  // The refusal alone would prove little, since a handler could ignore it; the call count of 0
  // below shows that the node was never asked.
  node_.answer_bodies("getblockcount", {ScriptedNode::refusal("down")});
  const auto answer = get("/livez");
  EXPECT_EQ(answer.status, 200U);
  // The whole text is compared, so key order, indentation and the final newline are held too, and
  // the time must come from the test's clock.
  EXPECT_EQ(answer.body,
            "{\n  \"marker\": \"TARVEL_CR5T18_SENTINEL_METRICS_READY=1\",\n  \"ok\": true,\n  \"service\": "
            "\"tarvel-dashboard\",\n  \"time\": \"2027-01-15T08:00:00Z\"\n}\n");
  EXPECT_EQ(node_.calls("getblockcount"), 0);
  EXPECT_EQ(request({.method = "HEAD", .path = "/livez"}).status, 405U);
  EXPECT_EQ(request({.method = "POST", .path = "/readyz"}).body, error_body("method not allowed"));
}

TEST_F(Probes, ReadinessAlwaysAnswers200) {
  // One reply for each probe, in order: the first finds height 42, the second is refused.
  node_.answer_bodies("getblockcount", {ScriptedNode::answer("42"), ScriptedNode::refusal("node is down")});
  const auto up = get("/readyz");
  EXPECT_EQ(up.status, 200U);
  EXPECT_EQ(up.body,
            "{\n  \"block_count\": 42,\n  \"marker\": \"TARVEL_CR5T18_SENTINEL_METRICS_READY=1\",\n  \"ok\": true,\n  "
            "\"rpc\": true,\n  \"target_spacing_seconds\": 480\n}\n");
  const auto down = get("/readyz");
  EXPECT_EQ(down.status, 200U);
  const auto ready = common::json::parse(down.body).value();
  EXPECT_EQ(ready.at("ok"), false);
  EXPECT_EQ(ready.at("rpc"), false);
  // The refusal's text is searched for inside the message, which leaves room for words the RPC
  // client puts around it.
  EXPECT_NE(ready.at("error").as_string().find("node is down"), std::string::npos) << down.body;
  EXPECT_EQ(ready.at("marker"), "TARVEL_CR5T18_SENTINEL_METRICS_READY=1");
}

// The gauge lines of one scrape, by name.
std::map<std::string, std::string> scrape_lines(const testing::RawAnswer& answer) {
  std::map<std::string, std::string> lines;
  std::istringstream body(answer.body);
  for (std::string line; std::getline(body, line);) {
    // Splits at the first space, so "tarvel_block_height 42" is stored as "42" under its name. A
    // line without a space becomes both key and value, because npos + 1 wraps to 0. When a key
    // repeats, the last line wins.
    const std::size_t space = line.find(' ');
    lines[line.substr(0, space)] = line.substr(space + 1);
  }
  return lines;
}

TEST_F(Probes, ScrapesWriteTheWalletLiteGaugesAndKeepTheLastHeight) {
  // The first scrape learns height 42 and the second is refused, which is what lets the test tell
  // a kept height from a fresh one.
  node_.answer_bodies("getblockcount", {ScriptedNode::answer("42"), ScriptedNode::refusal("down")});
  const auto first = get("/metrics");
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.headers.get("Content-Type").value_or(""), kMetricsContentType);
  auto gauges = scrape_lines(first);
  for (const std::string name :
       {"tarvel_wallet_lite_enabled", "tarvel_wallet_vault_onboarding_enabled", "tarvel_companion_download_portal_enabled",
        "tarvel_local_vault_2fa_enabled", "tarvel_dashboard_no_seed_custody", "tarvel_windows_companion_deploy_fix_ready",
        "tarvel_local_2fa_qr_svg_ready", "tarvel_sentinel_metrics_ready", "tarvel_rpc_ready"}) {
    // Indexing the map adds an empty string for a missing name, so an absent gauge fails this
    // comparison instead of throwing.
    EXPECT_EQ(gauges[name], "1") << name;
  }
  EXPECT_EQ(gauges["tarvel_target_spacing_seconds"], "480");
  EXPECT_EQ(gauges["tarvel_seed_registry_entries"], "3");
  EXPECT_EQ(gauges["tarvel_block_height"], "42");
  // No pass is recorded yet, so the gauge must be absent, not 0. contains() checks that without
  // adding the name.
  EXPECT_FALSE(gauges.contains("tarvel_runtime_last_pass_age_seconds"));

  // The pass is set 90 seconds before the test clock's present, so the age comes out as exactly 90
  // however long the test takes.
  service_->record_runtime({.last_pass_at = clock_.now() - 90s});
  gauges = scrape_lines(get("/metrics"));
  EXPECT_EQ(gauges["tarvel_rpc_ready"], "0");
  // This scrape's node call failed and wrote no height, so the 42 is the value the first scrape
  // left in the store.
  EXPECT_EQ(gauges["tarvel_block_height"], "42");
  EXPECT_EQ(gauges["tarvel_runtime_last_pass_age_seconds"], "90");
}

}  // namespace
}  // namespace tarvel::merchant
