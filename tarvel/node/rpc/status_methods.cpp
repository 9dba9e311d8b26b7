/*
 * Answers "getpeers" and "getstatus", and builds the deployment and resource sections that the
 * status reports. A status request reads the tip once, prices a fee for it, obtains the verify
 * budgets from the peer node or derives them from the chain parameters, and gathers everything
 * into one JSON object. Sections with nothing to show become null, so a node without peers still
 * answers.
 */
#include "tarvel/node/rpc/status_methods.h"

#include <algorithm>

#include "common/hex.h"
#include "tarvel/node/rpc/method_support.h"
#include "tarvel/node/rpc/pool_methods.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using namespace detail;  // the shared helpers of the method modules

// The switch has no default, so compilers can warn about an enumerator without a case; a value
// outside the enum ends up as "UNKNOWN".
std::string_view state_text(params::DeploymentState state) {
  switch (state) {
    case params::DeploymentState::kDefined: return "DEFINED";
    case params::DeploymentState::kStarted: return "STARTED";
    case params::DeploymentState::kLockedIn: return "LOCKED_IN";
    case params::DeploymentState::kActive: return "ACTIVE";
    case params::DeploymentState::kFailed: return "FAILED";
  }
  return "UNKNOWN";
}

// Looks at the flag alone: an option set to the same value as the default still reports "cli".
std::string_view source(bool overridden) { return overridden ? "cli" : "default"; }

// {"max", "refill_per_s", "peers"}; null without a peer node.
common::RawJson peer_verify_budget_snapshot(const PeerTable* peers) {
  if (peers == nullptr) return raw(nullptr);
  const p2p::VerifyBudgets budgets = peers->verify_budgets();
  return raw(JsonMap{{"max", raw(budgets.verify_max)},
                     {"refill_per_s", raw(budgets.verify_refill_per_s)},
                     {"peers", raw(peers->peer_verify_budgets())}});
}

MethodResult get_status(const NodeServices& s) {
  // Height, hash and deployments all come from this one reading of the tip, so they agree with
  // each other. The adoption and ring sections ask the chain themselves and may already reflect a
  // later block.
  const detail::Tip tip = detail::read_tip(*s.chain->read());
  // Without a tip the height is -1, here and in the answer.
  const FeeQuote quote = compute_fee_quote(s, tip.height.value_or(-1));
  const params::ChainParams& params = s.chain->params();
  p2p::VerifyBudgets budgets;
  if (s.peers != nullptr) {
    budgets = s.peers->verify_budgets();
  } else {
    // Deriving on a copy matters twice: the chain's parameters stay untouched, and the resource
    // section still sees a refill of 0 and can call it "derived". With the written-back value it
    // would report "default".
    params::ChainParams scratch = params;  // the derivation writes a derived refill back
    budgets = p2p::derive_verify_budgets(scratch);
  }
  return result_json(JsonMap{
      {"status", raw("online")},
      {"murok_v3_native_rawtx_weight_cap_bytes", raw(mempool::kMinV3WeightCap)},
      {"murok_v3_native_rawtx_weight_cap_marker", raw("TARVEL_MUROK_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1")},
      {"murok_v3_native_rawtx_weight_policy_marker", raw("TARVEL_MEMPOOL_MUROK_V3_RAWTX_WEIGHT_POLICY_CB=1")},
      {"height", raw(tip.height.value_or(-1))},
      {"bestblockhash", raw(common::to_hex(tip.head))},
      {"fee_per_kb", raw(quote.final_per_kb)},
      {"fee_quote", raw(quote)},
      {"net", raw(params.net)},
      {"peer_verify_budget", peer_verify_budget_snapshot(s.peers)},
      {"node_resource_config", raw(node_resource_config_snapshot(params, budgets))},
      {"deployments", raw(deployment_status_snapshot(*s.chain, tip.head))},
      {"adoption", raw(s.chain->rolling_snapshot())},
      {"shadow_ring_verify", raw(s.chain->ring_verify_snapshot())},
  });
}

}  // namespace

DeploymentStatusRPC deployment_status_row(const chain::DeploymentReport& report) {
  const chain::DeploymentStats& stats = report.stats;
  DeploymentStatusRPC row;
  row.name = stats.name;
  row.bit = stats.bit;
  row.state = state_text(report.state);
  // Progress stays empty when the threshold is not positive. A count of 12 with a threshold of 20
  // gives "12/20".
  if (stats.threshold > 0) row.progress = std::to_string(stats.count) + "/" + std::to_string(stats.threshold);
  row.count = stats.count;
  row.threshold = stats.threshold;
  row.window_start = stats.window_start;
  row.window_end = stats.window_end;
  // Blocks left in the window after the last one counted: an end of 200 counted up to 150 leaves
  // 50. A count that reaches or passes the end gives 0, never a negative number.
  row.remaining = std::max<std::int64_t>(stats.window_end - stats.count_end, 0);
  return row;
}

// These keys are what clients read, so renaming a struct member must leave the strings alone.
void write_json(common::JsonWriter& writer, const DeploymentStatusRPC& status) {
  writer.begin_object()
      .field("name", status.name)
      .field("bit", status.bit)
      .field("state", status.state)
      .field("progress", status.progress)
      .field("count", status.count)
      .field("threshold", status.threshold)
      .field("window_start", status.window_start)
      .field("window_end", status.window_end)
      .field("remaining", status.remaining)
      .end_object();
}

void write_json(common::JsonWriter& writer, const NodeResourceConfigRPC& config) {
  writer.begin_object()
      .field("verify_budget_max", config.verify_budget_max)
      .field("verify_budget_refill_per_s", config.verify_budget_refill_per_s)
      .field("max_source", config.max_source)
      .field("refill_source", config.refill_source)
      .field("ring_quota_pct", config.ring_quota_pct)
      .field("ring_budget_max", config.ring_budget_max)
      .field("ring_budget_refill_per_s", config.ring_budget_refill_per_s)
      .field("ring_quota_source", config.ring_quota_source)
      .field("ring_cost_base", config.ring_cost_base)
      .field("ring_cost_unit", config.ring_cost_unit)
      .field("ring_cost_base_source", config.ring_cost_base_source)
      .field("ring_cost_unit_source", config.ring_cost_unit_source)
      .end_object();
}

// Returns nullopt when no deployments are configured or the head has no record, which differs from
// an empty list. A deployment whose report fails is left out without an error, so there can be
// fewer rows than deployments.
std::optional<std::vector<DeploymentStatusRPC>> deployment_status_snapshot(chain::Chain& chain,
                                                                           const chain::Hash& head) {
  const std::vector<params::Deployment>& deployments = chain.params().softfork_deployments;
  if (deployments.empty()) return std::nullopt;
  auto record = chain.read()->get_bi(head);
  // Two checks: the lookup itself may fail, or succeed without finding a record.
  if (!record || !*record) return std::nullopt;
  std::vector<DeploymentStatusRPC> rows;
  for (const params::Deployment& deployment : deployments) {
    auto report = chain.deployment_state_dashboard(deployment.name, **record);
    if (report) rows.push_back(deployment_status_row(*report));
  }
  return rows;
}

// Combines the budgets in effect with the flags telling where each setting came from. `params`
// must be as they were before any derivation, because the refill source is judged from its value.
NodeResourceConfigRPC node_resource_config_snapshot(const params::ChainParams& params,
                                                    const p2p::VerifyBudgets& budgets) {
  NodeResourceConfigRPC config;
  config.verify_budget_max = budgets.verify_max;
  config.verify_budget_refill_per_s = budgets.verify_refill_per_s;
  config.max_source = source(params.verify_budget_max_overridden);
  // The order decides: an overridden refill is "cli" even at 0, otherwise a nonzero one is
  // "default" and 0 means it was "derived".
  config.refill_source = params.verify_budget_refill_overridden ? "cli"
                         : params.verify_budget_refill_per_s != 0 ? "default"
                                                                   : "derived";
  config.ring_quota_pct = budgets.ring_quota_pct;
  config.ring_budget_max = budgets.ring_max;
  config.ring_budget_refill_per_s = budgets.ring_refill_per_s;
  config.ring_quota_source = source(params.ring_quota_pct_overridden);
  // The two costs are taken from the parameters, not from the budgets like the values above.
  config.ring_cost_base = params.ring_verify_cost_base;
  config.ring_cost_unit = params.ring_verify_cost_per_member;
  config.ring_cost_base_source = source(params.ring_cost_base_overridden);
  config.ring_cost_unit_source = source(params.ring_cost_unit_overridden);
  return config;
}

// The handlers capture a copy of the services, so the struct passed in may go away, but the
// objects it points to must outlive the table. An entry already present under either name is
// replaced.
void add_status_methods(MethodTable& methods, const NodeServices& s) {
  methods["getpeers"] = {Access::both, [s](json_view::Value) -> MethodResult {
                           // Without a peer node the answer is an empty list, so clients can
                           // iterate it either way; getstatus reports null for its peer budgets
                           // instead.
                           if (s.peers == nullptr) return std::string("[]");
                           return result_json(s.peers->peers_snapshot());
                         }};
  methods["getstatus"] = {Access::both, [s](json_view::Value) { return get_status(s); }};
}

}  // namespace tarvel::rpc
