#pragma once
// The node list of the Vorn chain view and the miners' heartbeats that join it. Its routes are
// routes/chain_view_endpoints.h.
//
// The environment (Service::env) is read on every call: TARVEL_VORN_NODE_REGISTRY_JSON (a JSON
// array of node records), TARVEL_VORN_NODE_REGISTRY (the registry text), and
// TARVEL_VORN_MINER_HEARTBEAT_TOKEN (a shared token that lets a heartbeat in without a signature).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "tarvel/merchant/chainview/vorn_heartbeat.h"
#include "tarvel/merchant/chainview/vorn_nodes.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The registry (the JSON variable when it decodes to at least one entry, else the text variable
// when it yields one, else the built-in nodes; a source that fails falls through silently),
// normalised, with the live heartbeat nodes appended (expired ones purged).
std::vector<VornNodeLocation> build_vorn_node_locations(const Service& service);

// The node list as answered, with its markers and privacy note.
struct VornNodeListAnswer {
  std::vector<VornNodeLocation> nodes;
};
void write_json(common::JsonWriter& writer, const VornNodeListAnswer& answer);

// Whether `presented` is the shared heartbeat token; never when no token is configured. Constant
// time in the token's bytes.
bool vorn_heartbeat_token_matches(const Service& service, std::string_view presented);

// What a stored heartbeat answers: the node's id and code, and whether the token let it in.
struct VornHeartbeatAnswer {
  std::string node_id;
  std::string code;
  bool token_mode = false;
};
void write_json(common::JsonWriter& writer, const VornHeartbeatAnswer& answer);

// Stores an admitted heartbeat (signed, or let in by the token) as a live node seen at `now_unix`,
// replacing the node's earlier record.
VornHeartbeatAnswer record_vorn_heartbeat(Service& service, const VornMinerHeartbeatRequest& request,
                                          std::int64_t now_unix, bool token_mode);

}  // namespace tarvel::merchant
