/*
 * Turns registry input into display-ready node records and keeps the table of miners seen through
 * heartbeats. The two parsers yield raw records; normalize_vorn_nodes fills their gaps and orders
 * them; append_live merges the table's live records into such a list and normalises the result
 * again. The only changing state is the table's map, guarded by its mutex. Expiry happens during
 * append_live and eviction during store, so no timer is involved.
 */
#include "tarvel/merchant/chainview/vorn_nodes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/strconv.h"
#include "common/strings.h"

namespace tarvel::merchant {

void write_json(common::JsonWriter& w, const VornNodeLocation& v) {
  w.begin_object()
      .field("id", v.id)
      .field("code", v.code)
      .field("name", v.name)
      .field("label", v.label)
      .field("continent", v.continent)
      .field("region", v.region)
      .field("role", v.role)
      .field("kind", v.kind)
      .field("status", v.status)
      .field("accent", v.accent)
      .field("lat", v.lat)
      .field("lon", v.lon)
      .field("sort", v.sort)
      .field("ip_redacted", v.ip_redacted)
      .field("approx_location", v.approx_location)
      .field_omitempty("last_seen_unix", v.last_seen_unix)
      .field_omitempty("source", v.source)
      .end_object();
}

common::json_view::Fields& read_vorn_node_description(common::json_view::Fields& fields, VornNodeLocation& out) {
  // Returns the same Fields object so that the caller can bind further keys and then call
  // finish(), which is left to it.
  return fields.field("id", out.id)
      .field("code", out.code)
      .field("name", out.name)
      .field("label", out.label)
      .field("continent", out.continent)
      .field("region", out.region)
      .field("role", out.role)
      .field("kind", out.kind)
      .field("status", out.status)
      .field("accent", out.accent)
      .field("lat", out.lat)
      .field("lon", out.lon)
      .field("approx_location", out.approx_location);
}

common::Status read_json(common::json_view::Value json, VornNodeLocation& out) {
  auto fields = common::json_view::Fields::of(json, "VornNodeLocation");
  return read_vorn_node_description(fields, out)
      .field("sort", out.sort)
      .field("ip_redacted", out.ip_redacted)
      .field("last_seen_unix", out.last_seen_unix)
      .field("source", out.source)
      .finish();
}

const std::vector<VornNodeLocation>& builtin_vorn_nodes() {
  // Built once, on first use, and valid until the program ends, so callers may hold the reference.
  // Sorts 10, 20 and 30 equal what normalising would assign by position.
  static const std::vector<VornNodeLocation> nodes = {
      {.id = "na-1", .code = "NA-1", .name = "Atlas", .label = "Atlas (NA-1)", .continent = "North America",
       .region = "North America", .role = "Relay Node", .kind = "public relay / node", .status = "online",
       .accent = "cyan", .lat = 39.8, .lon = -98.6, .sort = 10, .ip_redacted = true,
       .approx_location = "North America region"},
      {.id = "ap-1", .code = "AP-1", .name = "Meridian", .label = "Meridian (AP-1)", .continent = "Asia",
       .region = "Asia / Singapore", .role = "Core Node", .kind = "public node", .status = "online",
       .accent = "gold", .lat = 1.3521, .lon = 103.8198, .sort = 20, .ip_redacted = true,
       .approx_location = "Singapore region"},
      {.id = "eu-1", .code = "EU-1", .name = "Beacon", .label = "Beacon (EU-1)", .continent = "Europe",
       .region = "Europe / France", .role = "Dashboard Hub", .kind = "dashboard + node", .status = "online",
       .accent = "violet", .lat = 48.8566, .lon = 2.3522, .sort = 30, .ip_redacted = true,
       .approx_location = "France region"},
  };
  return nodes;
}

namespace {

std::string trimmed(std::string_view text) { return std::string(common::trim_space(text)); }

// Upper-cases ASCII letters; other bytes stay.
std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// n separators give n + 1 pieces, empty ones included, and an empty text gives one empty piece.
// The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The order of the steps matters, since later defaults draw on earlier results. A blank record at
// position 0 becomes id "node-1", code "NODE-1", name "NODE-1", label "NODE-1 (NODE-1)"; its
// continent repeats the region, and its kind "relay node" comes from the role.
void normalize(VornNodeLocation& n, std::size_t position) {
  n.id = common::to_lower(common::trim_space(n.id));
  if (n.id.empty()) n.id = "node-" + std::to_string(position + 1);
  n.code = trimmed(n.code);
  if (n.code.empty()) n.code = to_upper_ascii(n.id);
  n.name = trimmed(n.name);
  if (n.name.empty()) n.name = n.code;
  n.label = trimmed(n.label);
  if (n.label.empty()) n.label = n.name + " (" + n.code + ")";
  n.region = trimmed(n.region);
  if (n.region.empty()) n.region = "Region undisclosed";
  n.continent = trimmed(n.continent);
  if (n.continent.empty()) n.continent = n.region;
  n.role = trimmed(n.role);
  if (n.role.empty()) n.role = "Relay Node";
  n.kind = trimmed(n.kind);
  if (n.kind.empty()) n.kind = common::to_lower(n.role);
  n.status = common::to_lower(common::trim_space(n.status));
  if (n.status.empty()) n.status = "online";
  n.accent = common::to_lower(common::trim_space(n.accent));
  if (n.accent != "cyan" && n.accent != "gold" && n.accent != "mint" && n.accent != "violet") n.accent = "mint";
  // Zero means unset, so a node cannot ask for sort 0; a negative sort is kept and comes first.
  if (n.sort == 0) n.sort = 10 * static_cast<int>(position) + 10;
  n.ip_redacted = true;
  n.approx_location = trimmed(n.approx_location);
  if (n.approx_location.empty()) n.approx_location = n.region + " region";
}

}  // namespace

std::vector<VornNodeLocation> parse_vorn_node_registry(std::string_view text) {
  std::vector<VornNodeLocation> nodes;
  const std::vector<std::string_view> pieces = split(text, ';');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::vector<std::string_view> f = split(common::trim_space(pieces[i]), '|');
    // Also drops the empty piece that a trailing ";" leaves, which has one field.
    if (f.size() < 8) continue;
    for (std::string_view& field : f) field = common::trim_space(field);
    const auto lat = common::parse_float(f[6]);
    const auto lon = common::parse_float(f[7]);
    // A coordinate JSON cannot carry (NaN, infinities) would make the whole list unwritable.
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) continue;
    // The text has region before continent, while designated initialisers must follow the order of
    // declaration, hence f[4] ahead of f[3]. Status, label and the rest stay blank for the
    // normalisation to fill. The sort uses the piece's index, not the number kept: if the second
    // of three pieces is skipped, the third still gets 30.
    nodes.push_back({.id = std::string(f[0]),
                     .code = std::string(f[1]),
                     .name = std::string(f[2]),
                     .continent = std::string(f[4]),
                     .region = std::string(f[3]),
                     .role = std::string(f[5]),
                     .kind = f.size() > 8 ? std::string(f[8]) : std::string(),
                     .accent = f.size() > 9 ? std::string(f[9]) : std::string(),
                     .lat = *lat,
                     .lon = *lon,
                     .sort = 10 * static_cast<int>(i) + 10});
  }
  return nodes;
}

std::vector<VornNodeLocation> parse_vorn_node_registry_json(std::string_view json) {
  std::vector<VornNodeLocation> nodes;
  auto value = common::json_view::parse(json);
  // One mismatching entry discards the whole registry, including entries already decoded. The
  // caller cannot tell this from an empty array.
  if (!value || !common::json_view::decode(*value, nodes)) return {};
  return nodes;
}

std::vector<VornNodeLocation> normalize_vorn_nodes(const std::vector<VornNodeLocation>& nodes,
                                                   const std::vector<VornNodeLocation>& fallback) {
  std::vector<VornNodeLocation> out = nodes.empty() ? fallback : nodes;
  // All records are normalised before any is moved, because default ids and sorts depend on the
  // position in the input.
  for (std::size_t i = 0; i < out.size(); ++i) normalize(out[i], i);
  // Not a stable sort: with sorts 20 (a), 20 (b), 10 (c), the first exchange swaps a and c, and
  // the result is c, b, a. Replacing it with a library sort could change the order in which equal
  // nodes are answered.
  for (std::size_t k = 0; k < out.size(); ++k) {
    for (std::size_t l = k + 1; l < out.size(); ++l) {
      if (out[l].sort < out[k].sort) std::swap(out[k], out[l]);
    }
  }
  return out;
}

void VornHeartbeatTable::store(VornNodeLocation record) {
  common::MutexLock lock(mu_);
  // A known id never evicts, since replacing it does not make the table grow. For a new id the
  // whole table is scanned; among equally old records the one with the smallest id leaves, as the
  // map is walked in id order.
  if (!records_.contains(record.id) && records_.size() >= kVornHeartbeatCapacity) {
    const auto oldest = std::ranges::min_element(
        records_, [](const auto& a, const auto& b) { return a.second.last_seen_unix < b.second.last_seen_unix; });
    records_.erase(oldest);
  }
  // The key is copied out first, so it does not depend on a record being moved from in the same
  // call.
  std::string id = record.id;
  records_.insert_or_assign(std::move(id), std::move(record));
}

std::vector<VornNodeLocation> VornHeartbeatTable::append_live(std::vector<VornNodeLocation> nodes,
                                                               std::int64_t now_unix) {
  common::MutexLock lock(mu_);
  std::vector<std::string> listed;
  listed.reserve(nodes.size() + records_.size());
  // Ids are compared byte for byte, so `nodes` should arrive normalised; "Miner-7" would not hide
  // the stored "miner-7".
  for (const VornNodeLocation& node : nodes) listed.push_back(node.id);
  for (auto it = records_.begin(); it != records_.end();) {
    const VornNodeLocation& record = it->second;
    // With now at 10000 the limit is 9400: a record seen at 9400 stays, one seen at 9399 goes.
    if (record.last_seen_unix <= 0 || record.last_seen_unix < now_unix - kVornHeartbeatTtlSeconds) {
      // erase returns the next position, so this branch must skip the increment at the end of the
      // loop; `record` is no longer valid after it.
      it = records_.erase(it);
      continue;
    }
    // A record hidden by a listed node of the same id stays stored, and shows up if that node
    // later leaves the registry.
    if (std::ranges::find(listed, record.id) == listed.end()) {
      // Works on a copy: the stored record keeps its own source and sort, and the sort is worked
      // out afresh for each listing.
      VornNodeLocation shown = record;
      shown.status = "online";
      shown.ip_redacted = true;
      shown.source = "surface-heartbeat";
      // The list grows with each append, so successive miners are 10 apart. The 80 keeps them
      // behind registry nodes with default sorts, though a registry node with a large explicit
      // sort can still follow them.
      shown.sort = 10 * static_cast<int>(nodes.size()) + 80;
      listed.push_back(shown.id);
      nodes.push_back(std::move(shown));
    }
    ++it;
  }
  // Filled fields pass through unchanged the second time; what this adds is the ordering of the
  // merged list.
  return normalize_vorn_nodes(nodes);
}

std::size_t VornHeartbeatTable::size() const {
  // Counts expired records too, until the next append_live removes them.
  common::MutexLock lock(mu_);
  return records_.size();
}

}  // namespace tarvel::merchant
