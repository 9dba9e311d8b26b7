#pragma once
// The JSON-RPC methods that report on the running node as a whole, answered by both kinds of
// server and never failing: "getpeers" (the peer table; [] without a peer node) and "getstatus"
// (tip, fee quote, verification budgets, deployments, adoption statistics and ring verification
// telemetry in one map, keys ascending; an absent part is null).

#include <optional>
#include <vector>

#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpc/services.h"

namespace tarvel::rpc {

// One element of "deployments".
struct DeploymentStatusRPC {
  std::string name{};
  std::uint8_t bit = 0;
  std::string state{};     // "DEFINED" … "FAILED", else "UNKNOWN"
  std::string progress{};  // "<count>/<threshold>" when the threshold is positive, else empty
  std::int64_t count = 0;
  std::int64_t threshold = 0;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int64_t remaining = 0;  // window end minus the last height counted, never below 0
  bool operator==(const DeploymentStatusRPC&) const = default;
};
void write_json(common::JsonWriter& writer, const DeploymentStatusRPC& status);

// The row of one deployment's dashboard answer.
DeploymentStatusRPC deployment_status_row(const chain::DeploymentReport& report);

// The deployment rows of the parameters' deployments at the block `head`; nullopt without
// deployments or without an index record of `head`. A deployment whose state cannot be computed is
// left out. Takes the chain lock shared for its reads.
std::optional<std::vector<DeploymentStatusRPC>> deployment_status_snapshot(chain::Chain& chain,
                                                                           const chain::Hash& head);

// The verification budget settings in force and where each came from.
struct NodeResourceConfigRPC {
  std::uint64_t verify_budget_max = 0;
  std::uint64_t verify_budget_refill_per_s = 0;
  std::string max_source{};
  std::string refill_source{};
  std::uint32_t ring_quota_pct = 0;
  std::uint64_t ring_budget_max = 0;
  std::uint64_t ring_budget_refill_per_s = 0;
  std::string ring_quota_source{};
  std::uint32_t ring_cost_base = 0;
  std::uint32_t ring_cost_unit = 0;
  std::string ring_cost_base_source{};
  std::string ring_cost_unit_source{};
  bool operator==(const NodeResourceConfigRPC&) const = default;
};
void write_json(common::JsonWriter& writer, const NodeResourceConfigRPC& config);

// `budgets` are the peer node's; without a node, those the parameters give.
NodeResourceConfigRPC node_resource_config_snapshot(const params::ChainParams& params, const p2p::VerifyBudgets& budgets);

void add_status_methods(MethodTable& methods, const NodeServices& services);

}  // namespace tarvel::rpc
