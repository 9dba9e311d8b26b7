#pragma once
// The node list of the Vorn chain view and the miners' heartbeat route.
//
// Routes (public):
//   GET  /api/v1/vorn-chain/nodes            200, the registry with the live heartbeat nodes
//   POST /api/v1/vorn-chain/miner-heartbeat  200 once stored; 400 "bad heartbeat json", 401
//        "invalid signed vorn miner heartbeat: <reason>"; a refused heartbeat stores nothing
// Any other method: 405 "method not allowed".
//
// The environment (Service::env) is read on every request: TARVEL_VORN_NODE_REGISTRY_JSON (a JSON
// array of node records), TARVEL_VORN_NODE_REGISTRY (the registry text), and
// TARVEL_VORN_MINER_HEARTBEAT_TOKEN (a shared token that lets a heartbeat in without a signature).

#include <string_view>
#include <vector>

#include "common/http_server.h"
#include "tarvel/merchant/chainview/vorn_nodes.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kHeartbeatTokenHeader = "X-Tarvel-Vorn-Node-Token";
// The largest heartbeat body read.
inline constexpr std::size_t kMaxHeartbeatBytes = 32768;

// The registry (the JSON variable when it decodes to at least one entry, else the text variable
// when it yields one, else the built-in nodes; a source that fails falls through silently),
// normalised, with the live heartbeat nodes appended (expired ones purged).
std::vector<VornNodeLocation> build_vorn_node_locations(const Service& service);

void handle_vorn_chain_nodes(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_heartbeat(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
