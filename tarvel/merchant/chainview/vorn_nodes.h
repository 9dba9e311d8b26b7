#pragma once
// The public node list of the Vorn chain view: node records, the registry (configured as JSON or
// as text, else built in), the normalisation that fills every record's display fields and orders
// the list, and the table of miners that reported themselves through a heartbeat.
//
// Only region-level data is kept or shown: no record holds an address or a host name, and every
// normalised record says so (ip_redacted).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "common/mutex.h"

namespace tarvel::merchant {

struct VornNodeLocation {
  std::string id{};
  std::string code{};
  std::string name{};
  std::string label{};
  std::string continent{};
  std::string region{};
  std::string role{};
  std::string kind{};
  std::string status{};
  std::string accent{};
  double lat = 0;
  double lon = 0;
  int sort = 0;
  bool ip_redacted = false;
  std::string approx_location{};
  std::int64_t last_seen_unix = 0;  // left out of JSON when 0
  std::string source{};             // left out of JSON when empty
  bool operator==(const VornNodeLocation&) const = default;
};

void write_json(common::JsonWriter& writer, const VornNodeLocation& value);
common::Status read_json(common::json_view::Value json, VornNodeLocation& out);
// Binds the keys that describe a node (id to approx_location, without sort, ip_redacted,
// last_seen_unix and source) to `out`: what a node record and a heartbeat share.
common::json_view::Fields& read_vorn_node_description(common::json_view::Fields& fields, VornNodeLocation& out);

// The three nodes shown when no registry is configured: na-1, ap-1, eu-1.
const std::vector<VornNodeLocation>& builtin_vorn_nodes();

// The entries of a registry text: pieces separated by ";", fields by "|": id, code, name, region,
// continent, role, lat, lon, then optionally kind and accent (more are ignored), each trimmed. A
// piece with fewer than eight fields or a latitude or longitude that is not a number is skipped;
// the i-th piece (skipped ones counted) gets sort 10 i + 10. Nothing is normalised.
std::vector<VornNodeLocation> parse_vorn_node_registry(std::string_view text);

// The entries of a registry given as a JSON array of node records (keys as written, matched
// without regard to ASCII case); nothing when the text is not such an array or any entry
// mismatches its record. Nothing is normalised.
std::vector<VornNodeLocation> parse_vorn_node_registry_json(std::string_view json);

// A normalised, ordered copy of `nodes`, or of `fallback` when `nodes` is empty: blank display
// fields get their defaults (an id "node-<position+1>", the code from the id, the name from the
// code, ...), ids, statuses and accents are lower-cased, an unknown accent becomes "mint", a zero
// sort becomes 10 x position + 10, and the list is ordered by sort, ascending (equal sorts in an
// order of their own, as a selection by exchanges leaves them).
std::vector<VornNodeLocation> normalize_vorn_nodes(const std::vector<VornNodeLocation>& nodes,
                                                   const std::vector<VornNodeLocation>& fallback = {});

// The live heartbeats: records by node id, each live for kVornHeartbeatTtlSeconds after its last
// sighting. The records are display data that anyone holding some RSA key can put in, so the
// table is bounded: beyond kVornHeartbeatCapacity ids the oldest sighting leaves.
//
// Threading: every method takes the table's own mutex (the service's `vornNodeMu`), which is
// never held together with another lock, nor across a store, node or HTTP call.
class VornHeartbeatTable {
 public:
  static constexpr std::int64_t kVornHeartbeatTtlSeconds = 600;
  static constexpr std::size_t kVornHeartbeatCapacity = 1024;

  // Stores `record` under its id, replacing an earlier record of that id; a new id in a full
  // table first evicts the record with the oldest last_seen_unix.
  void store(VornNodeLocation record);

  // Deletes the records last seen before now - TTL (or never), then returns `nodes` with every
  // remaining record whose id `nodes` does not hold appended (in id order, status "online", source
  // "surface-heartbeat", sort 10 x list length + 80), normalised and ordered.
  std::vector<VornNodeLocation> append_live(std::vector<VornNodeLocation> nodes, std::int64_t now_unix);

  std::size_t size() const;

 private:
  mutable common::Mutex mu_;
  std::map<std::string, VornNodeLocation> records_ GUARDED_BY(mu_);
};

}  // namespace tarvel::merchant
