/*
 * Builds the node list from configuration and live heartbeats, and turns an admitted heartbeat
 * into a stored record and its answer. The two paths meet in the VornHeartbeatTable kept as the
 * service's feature state: record_vorn_heartbeat writes to it, build_vorn_node_locations reads and
 * purges it. Admission is settled by the caller beforehand; token_mode only selects the wording of
 * the answer.
 */
#include "tarvel/merchant/chainview/vorn_node_list.h"

#include <map>
#include <optional>
#include <string>

#include "common/json_writer.h"
#include "common/strings.h"
#include "primitives/constant_time.h"
#include "tarvel/merchant/chainview/vorn_heartbeat.h"
#include "tarvel/merchant/chainview/vorn_markers.h"

namespace tarvel::merchant {
namespace {

std::string env_text(const Service& service, const std::string& name) {
  // An absent lookup function, an unset variable and a blank one all end as an empty string, which
  // callers treat as not configured.
  const std::optional<std::string> value = service.env() ? service.env()(name) : std::nullopt;
  return value ? std::string(common::trim_space(*value)) : std::string();
}

std::vector<VornNodeLocation> configured_registry(const Service& service) {
  if (const std::string json = env_text(service, "TARVEL_VORN_NODE_REGISTRY_JSON"); !json.empty()) {
    // Emptiness is the test, not failure: a valid "[]" also moves on to the text variable.
    if (auto nodes = parse_vorn_node_registry_json(json); !nodes.empty()) return nodes;
  }
  if (const std::string text = env_text(service, "TARVEL_VORN_NODE_REGISTRY"); !text.empty()) {
    if (auto nodes = parse_vorn_node_registry(text); !nodes.empty()) return nodes;
  }
  return builtin_vorn_nodes();
}

// The heartbeat as a node record, normalised alone and then given the miner's defaults.
VornNodeLocation heartbeat_record(const VornMinerHeartbeatRequest& r, std::int64_t now_unix) {
  // A single record sits at position 0, so a blank id becomes "node-1" and a blank code with it
  // "NODE-1", the values replaced below. A miner that sends "node-1" itself is renamed too.
  VornNodeLocation n = normalize_vorn_nodes({r.described}).front();
  if (n.id == "node-1") n.id = "surface-miner-1";
  if (n.code == "NODE-1") n.code = "SURFACE-1";
  // Compared after the code was replaced: code "m7" without a name gives "Surface Miner", while a
  // fully blank heartbeat keeps the name "NODE-1".
  if (n.name == n.code) n.name = "Surface Miner";
  if (common::equal_fold_ascii(n.role, "Relay Node")) n.role = "Surface Miner";
  // A blank kind was filled with the lower-cased role, hence this second match.
  if (common::equal_fold_ascii(n.kind, "relay node")) n.kind = "windows surface node/miner";
  n.status = "online";
  n.ip_redacted = true;
  n.source = "surface-signed-heartbeat";
  n.last_seen_unix = now_unix;
  return n;
}

}  // namespace

// Keys in ascending order, as every map-shaped answer.
void write_json(common::JsonWriter& w, const VornNodeListAnswer& a) {
  w.begin_object()
      .field("build_marker", "TARVEL_VORN_NODE_GLOBE_FOCUS=1")
      .field("compat_marker", kVornCompatMarker)
      .field("download_hub_marker", kVornDownloadHubMarker)
      .field("heartbeat_ttl_seconds", VornHeartbeatTable::kVornHeartbeatTtlSeconds)
      .field("ip_redacted", true)
      .field("nodes", a.nodes)
      .field("privacy",
             "Node positions are approximate region-level coordinates. Public IP addresses are never returned by "
             "this endpoint.")
      .field("registry_marker", "TARVEL_VORN_NODE_REGISTRY=1")
      .field("self_sync_marker", kVornSelfSyncMarker)
      .field("surface_miner_marker", kVornSurfaceMinerMarker)
      .end_object();
}

// "ok" and "status" are constants because refusals do not use this type.
void write_json(common::JsonWriter& w, const VornHeartbeatAnswer& a) {
  w.begin_object()
      .field("code", a.code)
      .field("compat_marker", kVornCompatMarker)
      .field("ip_redacted", true)
      .field("marker", kVornSurfaceMinerMarker)
      .field("node_id", a.node_id)
      .field("ok", true)
      .field("privacy",
             "heartbeat stores node code, role, approximate region, and region-level coordinates only; IP is not "
             "returned to browsers")
      .field("self_sync_marker", kVornSelfSyncMarker)
      .field("signature_mode", a.token_mode ? "legacy-token" : "rsa-sha256-self-sync")
      .field("status", "online")
      .field("ttl_seconds", VornHeartbeatTable::kVornHeartbeatTtlSeconds)
      .end_object();
}

bool vorn_heartbeat_token_matches(const Service& service, std::string_view presented) {
  const std::string expected = env_text(service, "TARVEL_VORN_MINER_HEARTBEAT_TOKEN");
  // Without this check an empty presented token would equal an unset one and be let in.
  if (expected.empty()) return false;
  return primitives::ct::equal(common::as_bytes(presented), common::as_bytes(expected));
}

std::vector<VornNodeLocation> build_vorn_node_locations(const Service& service) {
  // Normalising comes first because append_live compares ids exactly, and stored ids are already
  // trimmed and lower-cased.
  return service.feature_state<VornHeartbeatTable>().append_live(normalize_vorn_nodes(configured_registry(service)),
                                                                 service.now().unix_seconds());
}

VornHeartbeatAnswer record_vorn_heartbeat(Service& service, const VornMinerHeartbeatRequest& request,
                                          std::int64_t now_unix, bool token_mode) {
  VornNodeLocation record = heartbeat_record(request, now_unix);
  // Must precede the store, which moves the record away.
  VornHeartbeatAnswer answer{.node_id = record.id, .code = record.code, .token_mode = token_mode};
  service.feature_state<VornHeartbeatTable>().store(std::move(record));
  return answer;
}

}  // namespace tarvel::merchant
