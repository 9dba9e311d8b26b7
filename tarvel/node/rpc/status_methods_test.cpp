/*
 * Runs the node-wide status methods through a request harness and compares the JSON text they
 * return, then checks the two row builders directly on hand-made inputs. Fixture tests install a
 * set of services with serve() before they ask(), and a test that needs other services calls
 * serve() again. The text comparisons pin member order, number form and the difference between
 * null and an empty list.
 */
#include "tarvel/node/rpc/status_methods.h"

#include <gtest/gtest.h>

#include "common/json_view.h"
#include "tarvel/node/rpc/node_test_support.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;

class StatusMethods : public ::testing::Test, protected testing::NodeHarness {
 protected:
  // The members of the object under "result", in the order they came.
  std::vector<std::pair<std::string, std::string>> result_members(const std::string& answer) {
    std::vector<std::pair<std::string, std::string>> found;
    // ask() yields a bare member such as "result":[] without braces, so it is wrapped to make an
    // object the parser accepts.
    const std::string text = "{" + answer + "}";  // the parsed values view it
    auto parsed = json_view::parse(text);
    EXPECT_TRUE(parsed) << answer;
    // EXPECT_TRUE records the failure but carries on, so this return keeps *parsed from being read
    // after a failed parse.
    if (!parsed) return found;
    for (const auto& [key, value] : json_view::members(*parsed)) {
      if (key != "result") continue;
      // Values are copied as raw JSON text: a string keeps its quotes, and the copies outlive
      // `text`.
      for (const auto& [k, v] : json_view::members(value)) found.emplace_back(k, std::string(v.text));
    }
    return found;
  }
};

TEST_F(StatusMethods, PeersWithAndWithoutANode) {
  serve(services());
  EXPECT_EQ(ask("getpeers", "[]"), R"("result":[])");
  params::ChainParams params = factory_.params();
  p2p::Node node(params, {}, "", "", 0, {});  // no store: no address book
  const auto table = node_peer_table(node);
  NodeServices with_node = services();
  // `table` keeps ownership, so it and `node` must live until the last ask() below.
  with_node.peers = table.get();
  serve(with_node);
  EXPECT_EQ(ask("getpeers", "[]"), R"("result":[])");
  const auto status = result_members(ask("getstatus", "[]"));
  const auto budget = std::ranges::find(status, std::string("peer_verify_budget"), &std::pair<std::string, std::string>::first);
  // An ASSERT, because the next lines dereference the iterator.
  ASSERT_NE(budget, status.end());
  // A node without peers lists the same as no node in "getpeers", but here it gives an object with
  // an empty "peers" instead of null.
  EXPECT_EQ(budget->second, R"({"max":)" + std::to_string(node.verify_budgets().verify_max) + R"(,"peers":[],"refill_per_s":)" +
                                std::to_string(node.verify_budgets().verify_refill_per_s) + "}");
}

TEST_F(StatusMethods, StatusOfAnEmptyChain) {
  serve(services());
  const auto status = result_members(ask("getstatus", "[]"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : status) keys.push_back(key);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(keys.size(), 14u);
  const std::map<std::string, std::string> values(status.begin(), status.end());
  // An empty chain has no block 0 yet, so its height is -1 and its best hash is 64 zeros.
  EXPECT_EQ(values.at("height"), "-1");
  EXPECT_EQ(values.at("bestblockhash"), "\"" + std::string(64, '0') + "\"");
  EXPECT_EQ(values.at("deployments"), "null");
  EXPECT_EQ(values.at("peer_verify_budget"), "null");
  EXPECT_EQ(values.at("status"), R"("online")");
  EXPECT_EQ(values.at("net"), R"("mainnet")");
  EXPECT_EQ(values.at("fee_per_kb"), "4096");  // the minimum
  // Sorting applies to the outer map alone: this nested object keeps its own member order. With a
  // target of 0 and a multiplier of 1 the final fee rests on the 4096 minimum.
  EXPECT_EQ(values.at("fee_quote"),
            R"({"min_relay_per_kb":4096,"target_p75_per_kb":0,"mempool_bytes":0,"congestion_mult":1,"final_per_kb":4096})");
  EXPECT_EQ(values.at("murok_v3_native_rawtx_weight_cap_bytes"), "4000000");
  // Without a node the settings in force are those the parameters give.
  params::ChainParams scratch = factory_.params();
  // The budgets are derived from a copy, so the factory's parameters used in the next line stay as
  // they were.
  const p2p::VerifyBudgets budgets = p2p::derive_verify_budgets(scratch);
  EXPECT_EQ(values.at("node_resource_config"), common::to_json(node_resource_config_snapshot(factory_.params(), budgets)).value());
  EXPECT_TRUE(values.at("adoption").starts_with(R"({"window_size":)"));
  EXPECT_TRUE(values.at("shadow_ring_verify").starts_with(R"({"samples":0,)"));
}

TEST(StatusRows, DeploymentRows) {
  // The remaining figure is 119 - 110 = 9, and a count of 5 against a threshold of 8 reads "5/8".
  chain::DeploymentReport counted{params::DeploymentState::kStarted,
                                  {.name = "ring", .bit = 3, .threshold = 8, .window_start = 100, .window_end = 119,
                                   .count = 5, .count_end = 110}};
  EXPECT_EQ(common::to_json(deployment_status_row(counted)).value(),
            R"({"name":"ring","bit":3,"state":"STARTED","progress":"5/8","count":5,"threshold":8,)"
            R"("window_start":100,"window_end":119,"remaining":9})");
  chain::DeploymentReport past_end = counted;
  // Counting past the window end would give 119 - 130 = -11, which must show as 0.
  past_end.stats.count_end = 130;
  past_end.stats.threshold = 0;
  past_end.state = static_cast<params::DeploymentState>(9);
  const DeploymentStatusRPC row = deployment_status_row(past_end);
  EXPECT_EQ(row.remaining, 0);
  EXPECT_EQ(row.progress, "");
  EXPECT_EQ(row.state, "UNKNOWN");
}

TEST(StatusRows, ResourceSources) {
  params::ChainParams params;
  // Five different figures, so that two swapped fields would show in the JSON below.
  const p2p::VerifyBudgets budgets{.verify_max = 1, .verify_refill_per_s = 2, .ring_quota_pct = 3, .ring_max = 4,
                                   .ring_refill_per_s = 5};
  // Captures by reference, so each call sees the changes made to `params` since the last one.
  const auto sources = [&] {
    const NodeResourceConfigRPC c = node_resource_config_snapshot(params, budgets);
    return c.max_source + " " + c.refill_source + " " + c.ring_quota_source + " " + c.ring_cost_base_source + " " +
           c.ring_cost_unit_source;
  };
  // With no refill rate in the parameters its source is "derived"; setting 7 turns it to
  // "default", and the override flag to "cli".
  EXPECT_EQ(sources(), "default derived default default default");
  params.verify_budget_refill_per_s = 7;
  EXPECT_EQ(sources(), "default default default default default");
  params.verify_budget_max_overridden = params.verify_budget_refill_overridden = params.ring_quota_pct_overridden =
      params.ring_cost_base_overridden = params.ring_cost_unit_overridden = true;
  EXPECT_EQ(sources(), "cli cli cli cli cli");
  params.ring_verify_cost_base = 11;
  params.ring_verify_cost_per_member = 12;
  // The refill figure is 2 although the parameters hold 7: budget figures come from `budgets`,
  // while ring costs and the sources come from `params`.
  EXPECT_EQ(common::to_json(node_resource_config_snapshot(params, budgets)).value(),
            R"({"verify_budget_max":1,"verify_budget_refill_per_s":2,"max_source":"cli","refill_source":"cli",)"
            R"("ring_quota_pct":3,"ring_budget_max":4,"ring_budget_refill_per_s":5,"ring_quota_source":"cli",)"
            R"("ring_cost_base":11,"ring_cost_unit":12,"ring_cost_base_source":"cli","ring_cost_unit_source":"cli"})");
}

}  // namespace
}  // namespace tarvel::rpc
