/*
 * Turns an inventory of manifest endpoints and operators into a verdict on a bootstrap set-up. The
 * command reads and parses the inventory, then the check downloads and verifies the manifests,
 * dials the operator addresses and holds the totals against minimum counts. Both probing phases
 * add to one set of healthy addresses and to the report's shared message lists, and those lists
 * alone decide the status. A failed probe is therefore a finding in the report and does not stop
 * the run. Probes run one after another, so unresponsive targets add their timeouts up.
 */
#include "tarvel/cli/seed_rollout_check.h"

#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "common/files.h"
#include "common/http_client.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "common/timestamp.h"
#include "tarvel/cli/seed_operator_check.h"
#include "tarvel/p2p/seed_manifest.h"

namespace tarvel::cli {

namespace {

// 4 << 20 is 4,194,304 bytes, the limit for reading the inventory file.
constexpr std::size_t kMaxInventoryBytes = 4 << 20;
// Given to the HTTP client as its body limit, so it holds for each endpoint's response separately.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Zero is what a minimum holds when the inventory leaves it out, so it selects the fallback, as do
// negative values: (0, 3) gives 3, while (1, 3) gives 1. A minimum can thus be lowered to 1 but
// not switched off.
std::int64_t at_least_one_or(std::int64_t value, std::int64_t fallback) { return value < 1 ? fallback : value; }

// Returns the exit status so that a caller can print and leave in one statement.
int fatal(const CommandIo& io, std::string_view text) {
  fmt::print(io.err, "{}\n", text);
  return 2;
}

// Goes through fetch, decode and verify and leaves at the first failure. The flags set on the way
// show how far it came: `reachable` without `verified` means that the endpoint answered but its
// body was refused. The detailed cause goes into the endpoint's own `error`, while the shared
// `errors` list gets a short line with the URL. Sequence, times and seeds are copied only after
// verification, so a refused manifest adds nothing to `healthy`.
ManifestProbeReport probe_manifest(const common::http::Client& client, std::string url,
                                   const std::vector<p2p::SeedManifestKey>& keys, std::string_view network,
                                   const common::Clock& clock, std::vector<std::string>& errors,
                                   std::set<std::string>& healthy) {
  // `url` is moved from here; the steps below must read `report.url`.
  ManifestProbeReport report{.url = std::move(url)};
  auto response = client.send({.method = common::http::Method::get, .url = report.url});
  if (!response) {
    report.error = response.error().message();
    errors.push_back("manifest unreachable: " + report.url);
    return report;
  }
  report.reachable = true;
  report.http_status = response->status;  // recorded, not judged: a good body on a 500 still counts
  auto manifest = p2p::decode_seed_manifest(response->body);
  if (!manifest) {
    report.error = manifest.error().message();
    errors.push_back("manifest decode failed: " + report.url);
    return report;
  }
  // The clock is read anew for each endpoint, so expiry is judged at the moment that manifest is
  // checked, not at the start of the run.
  if (auto verified = p2p::verify_manifest_local(keys, network, *manifest, clock.now()); !verified) {
    report.error = verified.error().message();
    errors.push_back("manifest verify failed: " + report.url);
    return report;
  }
  report.verified = true;
  report.sequence = manifest->sequence;
  report.generated_at = manifest->generated_at;
  report.expires_at = manifest->expires_at;
  report.seeds = manifest->seeds;
  // Seeds of a verified manifest count as healthy without being dialled. The set merges repeats:
  // two endpoints serving the same three seeds give 3, not 6.
  healthy.insert(manifest->seeds.begin(), manifest->seeds.end());
  return report;
}

}  // namespace

// `reachable` and `verified` are written even when false. The other members of an unreachable
// endpoint keep their empty defaults and drop out, which leaves the error beside them.
void write_json(common::JsonWriter& w, const ManifestProbeReport& r) {
  w.begin_object()
      .field("url", r.url)
      .field("reachable", r.reachable)
      .field_omitempty("http_status", r.http_status)
      .field("verified", r.verified)
      .field_omitempty("sequence", r.sequence)
      .field_omitempty("generated_at", r.generated_at)
      .field_omitempty("expires_at", r.expires_at)
      .field_omitempty("seeds", r.seeds)
      .field_omitempty("error", r.error)
      .end_object();
}

// The declared addresses are written even when there are none, while `healthy_addresses`
// disappears, so its absence means that no address answered.
void write_json(common::JsonWriter& w, const OperatorProbeReport& r) {
  w.begin_object()
      .field("name", r.name)
      .field_omitempty("region", r.region)
      .field_omitempty("asn", r.asn)
      .field_omitempty("provider", r.provider)
      .field("addresses", r.addresses)
      .field_omitempty("healthy_addresses", r.healthy_addresses)
      .field_omitempty("roles", r.roles)
      .field_omitempty("error", r.error)
      .end_object();
}

void write_json(common::JsonWriter& w, const RolloutSummary& s) {
  w.begin_object()
      .field("healthy_manifest_endpoints", s.healthy_manifest_endpoints)
      .field("healthy_seeds", s.healthy_seeds)
      .field_omitempty("regions", s.regions)
      .field_omitempty("asns", s.asns)
      .field("trusted_pubkeys", s.trusted_pubkeys)
      .field_omitempty("rotation_pubkeys", s.rotation_pubkeys)
      .end_object();
}

// The nested parts are written by the overloads above; the order of calls is the order of members
// in the output.
void write_json(common::JsonWriter& w, const RolloutCheckReport& r) {
  w.begin_object()
      .field("generated_at", r.generated_at)
      .field("network", r.network)
      .field("status", r.status)
      .field_omitempty("errors", r.errors)
      .field_omitempty("warnings", r.warnings)
      .field("summary", r.summary)
      .field_omitempty("manifests", r.manifests)
      .field_omitempty("operators", r.operators)
      .end_object();
}

// The chain first binds member names to fields, and `decode` then fills them in one pass. Members
// that are absent leave the struct's defaults in place, which is how an omitted minimum reaches
// the check as 0.
common::Result<OperatorInventory> parse_operator_inventory(std::string_view text) {
  auto document = common::json::parse(text);
  if (!document) return common::fail(document.error());
  OperatorInventory inventory;
  auto decoded =
      common::json::Fields()
          .text("network", inventory.network)
          .texts("manifest_urls", inventory.manifest_urls)
          .texts("trusted_pubkeys", inventory.trusted_pubkeys)
          .texts("rotation_pubkeys", inventory.rotation_pubkeys)
          .boolean("require_diversity", inventory.require_diversity)
          .int64("min_regions", inventory.min_regions)
          .int64("min_asns", inventory.min_asns)
          .int64("min_healthy_seeds", inventory.min_healthy_seeds)
          .list<InventoryOperator>("operators", inventory.operators,
                                   [](const boost::json::value& value, const std::string& path, InventoryOperator& op) {
                                     // An operator without a region or ASN still decodes; it just
                                     // adds nothing to the diversity counts.
                                     return common::json::Fields(path)
                                         .text("name", op.name)
                                         .text("region", op.region)
                                         .text("asn", op.asn)
                                         .text("provider", op.provider)
                                         .texts("addresses", op.addresses)
                                         .boolean("manifest", op.manifest)
                                         .boolean("seed", op.seed)
                                         .boolean("relay", op.relay)
                                         .decode(value);
                                   })
          .decode(*document);
  if (!decoded) return common::fail(decoded.error());
  // Trimming comes before the test so that a network of blanks is refused too, and so that the
  // manifests are checked against the trimmed name.
  inventory.network = common::trim_space(inventory.network);
  if (inventory.network.empty()) return common::fail("inventory.network is required");
  return inventory;
}

// Messages are appended in the order of the phases: manifests, then operators, then the minimum
// counts. Callers and tests see the lists in that order.
common::Result<RolloutCheckReport> run_rollout_check(const OperatorInventory& inventory, common::Duration timeout,
                                                     const common::Clock& clock) {
  // Keys are parsed before any traffic, so an unusable key ends the check without a single
  // connection.
  auto keys = p2p::parse_trusted_pubkeys(inventory.trusted_pubkeys);
  if (!keys) return common::fail(keys.error());
  RolloutCheckReport report{.generated_at = common::format_rfc3339(clock.now().utc()),
                            .network = inventory.network,
                            .status = "pass"};
  // These count the entries as declared, blank ones included: an empty string next to one key
  // gives 2.
  report.summary.trusted_pubkeys = static_cast<std::int64_t>(inventory.trusted_pubkeys.size());
  report.summary.rotation_pubkeys = static_cast<std::int64_t>(inventory.rotation_pubkeys.size());

  std::set<std::string> healthy;
  const common::http::Client client({.timeout = timeout, .max_body_bytes = kMaxManifestBytes});
  for (const std::string& entry : inventory.manifest_urls) {
    const std::string_view url = common::trim_space(entry);
    // A blank entry leaves no report behind, so `manifests` can be shorter than `manifest_urls`
    // and the two must not be matched by index.
    if (url.empty()) continue;
    report.manifests.push_back(
        probe_manifest(client, std::string(url), *keys, inventory.network, clock, report.errors, healthy));
    // The flag adds 0 or 1, so an endpoint that answers but fails verification is not counted.
    report.summary.healthy_manifest_endpoints += report.manifests.back().verified;
  }

  // Sets count distinct values and hand them out sorted, which keeps the report's order
  // independent of the inventory's. Values differ by exact text after trimming: " us " and "us"
  // are one region, "US" is another.
  std::set<std::string> regions, asns;
  for (const InventoryOperator& op : inventory.operators) {
    OperatorProbeReport probed{
        .name = op.name, .region = op.region, .asn = op.asn, .provider = op.provider, .addresses = op.addresses};
    // Region and ASN are taken from the declaration, before any address is dialled. The operator's
    // own entry keeps the untrimmed text.
    if (const std::string_view region = common::trim_space(op.region); !region.empty()) regions.emplace(region);
    if (const std::string_view asn = common::trim_space(op.asn); !asn.empty()) asns.emplace(asn);
    // The first element spells out std::pair to fix the list's element type, which the bare braces
    // after it then take. The list also sets the order in which roles are reported.
    for (const auto& [flag, role] : {std::pair{op.manifest, "manifest"}, {op.seed, "seed"}, {op.relay, "relay"}}) {
      if (flag) probed.roles.emplace_back(role);
    }
    for (const std::string& declared : op.addresses) {
      const std::string_view address = common::trim_space(declared);
      // The cause of a failed probe is not kept; the address is merely missing from the healthy
      // ones. A closed or silent address costs at most the timeout before the next one is tried.
      if (address.empty() || !probe_tcp(address, timeout)) continue;
      probed.healthy_addresses.emplace_back(address);
      // The set is the one the manifests filled, so an address both listed in a verified manifest
      // and reachable here counts once.
      healthy.emplace(address);
    }
    // An operator without roles gets no warning, whatever its addresses. For the others this is a
    // warning only and cannot turn the status to "fail" by itself.
    if (probed.healthy_addresses.empty() && !probed.roles.empty()) {
      probed.error = "no reachable addresses";
      report.warnings.push_back("operator has no reachable addresses: " + op.name);
    }
    report.operators.push_back(std::move(probed));
  }

  report.summary.regions.assign(regions.begin(), regions.end());
  report.summary.asns.assign(asns.begin(), asns.end());
  report.summary.healthy_seeds = static_cast<std::int64_t>(healthy.size());
  // An inventory that sets no minima is held to 2 regions, 2 ASNs and 3 healthy seeds.
  const std::int64_t need_regions = at_least_one_or(inventory.min_regions, 2);
  const std::int64_t need_asns = at_least_one_or(inventory.min_asns, 2);
  const std::int64_t need_seeds = at_least_one_or(inventory.min_healthy_seeds, 3);
  // One verified endpoint avoids this error, but each endpoint that failed has already added its
  // own, so a status other than "fail" needs all of them to verify.
  if (report.summary.healthy_manifest_endpoints == 0) report.errors.push_back("no healthy signed manifest endpoint");
  if (std::int64_t(regions.size()) < need_regions) {
    report.errors.push_back(fmt::format("insufficient region diversity: have {} need {}", regions.size(), need_regions));
  }
  if (std::int64_t(asns.size()) < need_asns) {
    report.errors.push_back(fmt::format("insufficient ASN diversity: have {} need {}", asns.size(), need_asns));
  }
  if (report.summary.healthy_seeds < need_seeds) {
    report.errors.push_back(
        fmt::format("insufficient healthy seeds: have {} need {}", report.summary.healthy_seeds, need_seeds));
  }
  if (inventory.rotation_pubkeys.empty()) {
    report.warnings.push_back("no rotation_pubkeys declared; key rollover will require config-only trust window");
  }
  // Has to come after the last message is added. Errors outrank warnings: no errors and one
  // warning give "warn", one error gives "fail" however many warnings there are.
  report.status = !report.errors.empty() ? "fail" : !report.warnings.empty() ? "warn" : "pass";
  return report;
}

// Builds the text from the report alone, without probing again. Sections for errors and warnings
// vanish when empty, whereas the manifest and operator headings always appear. The test compares
// the full text, so a change of spacing shows up there.
std::string render_rollout_markdown(const RolloutCheckReport& r) {
  std::string md = "# Tarvel Mainnet Bootstrap Rollout Report\n\n";
  std::string status = r.status;
  // Works on a copy, since the report keeps its lower-case status. The parameter is unsigned char
  // because std::toupper is undefined for negative values.
  std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::toupper(c); });
  md += fmt::format("- Generated at: `{}`\n- Network: `{}`\n- Status: **{}**\n\n", r.generated_at, r.network, status);
  md += fmt::format(
      "## Summary\n\n- Healthy manifest endpoints: {}\n- Healthy seeds: {}\n- Regions: {}\n- ASNs: {}\n"
      "- Trusted pubkeys: {}\n- Rotation pubkeys: {}\n\n",
      r.summary.healthy_manifest_endpoints, r.summary.healthy_seeds, fmt::join(r.summary.regions, ", "),
      fmt::join(r.summary.asns, ", "), r.summary.trusted_pubkeys, r.summary.rotation_pubkeys);
  for (const auto& [title, lines] : {std::pair{"Errors", &r.errors}, {"Warnings", &r.warnings}}) {
    if (lines->empty()) continue;
    md += fmt::format("## {}\n\n", title);
    for (const std::string& line : *lines) md += "- " + line + "\n";
    md += "\n";
  }
  md += "## Manifest Endpoints\n\n";
  for (const ManifestProbeReport& m : r.manifests) {
    md += fmt::format("### {}\n\n- Reachable: {}\n- HTTP status: {}\n- Verified: {}\n", m.url, m.reachable,
                      m.http_status, m.verified);
    // An endpoint that failed still has its defaults here, so of these optional lines it prints
    // just the error.
    if (m.sequence != 0) md += fmt::format("- Sequence: {}\n", m.sequence);
    if (!m.generated_at.empty()) md += fmt::format("- Generated at: `{}`\n", m.generated_at);
    if (!m.expires_at.empty()) md += fmt::format("- Expires at: `{}`\n", m.expires_at);
    // The separator closes one code span and opens the next: two seeds a and b become `a`, `b`.
    if (!m.seeds.empty()) md += fmt::format("- Seeds: `{}`\n", fmt::join(m.seeds, "`, `"));
    if (!m.error.empty()) md += fmt::format("- Error: {}\n", m.error);
    md += "\n";
  }
  md += "## Operators\n\n";
  for (const OperatorProbeReport& o : r.operators) {
    md += fmt::format("### {}\n\n- Region: {}\n- ASN: {}\n- Provider: {}\n", o.name, o.region, o.asn, o.provider);
    if (!o.roles.empty()) md += fmt::format("- Roles: {}\n", fmt::join(o.roles, ", "));
    // Printed even for an empty list, which then shows as a bare pair of backticks.
    md += fmt::format("- Declared addresses: `{}`\n", fmt::join(o.addresses, "`, `"));
    if (!o.healthy_addresses.empty()) {
      md += fmt::format("- Reachable addresses: `{}`\n", fmt::join(o.healthy_addresses, "`, `"));
    }
    if (!o.error.empty()) md += fmt::format("- Error: {}\n", o.error);
    md += "\n";
  }
  return md;
}

int cmd_seed_rollout_check(std::span<const std::string> args, const CommandIo& io) {
  common::FlagSet flags("seed-rollout-check");
  std::string inventory_path, out, markdown_out;
  common::Duration timeout{};
  flags.string_var(&inventory_path, "inventory", "", "bootstrap rollout inventory JSON");
  flags.duration_var(&timeout, "timeout", std::chrono::seconds(4), "network timeout");
  flags.string_var(&out, "out", "", "optional JSON report output path");
  flags.string_var(&markdown_out, "markdown-out", "", "optional Markdown report output path");
  // A value from parse_flags is the exit status to end with; without one the command goes on.
  if (auto status = parse_flags(flags, args, io)) return *status;

  if (common::trim_space(inventory_path).empty()) return fatal(io, "-inventory is required");
  auto text = common::read_file(std::string(common::trim_space(inventory_path)), kMaxInventoryBytes);
  if (!text) return fatal(io, text.error().message());
  auto inventory = parse_operator_inventory(*text);
  if (!inventory) return fatal(io, inventory.error().message());
  auto report = run_rollout_check(*inventory, timeout);
  if (!report) return fatal(io, report.error().message());

  const std::string json = *common::to_json(*report, common::JsonStyle::indented);
  // Files come before standard output, so a failed write ends with 2 and prints no report. JSON is
  // written first: if the Markdown file then fails, the JSON file is already in place. A blank
  // path skips its file.
  for (const auto& [path, content] : {std::pair{std::string_view(out), json + "\n"},
                                      {std::string_view(markdown_out), render_rollout_markdown(*report)}}) {
    if (common::trim_space(path).empty()) continue;
    if (auto written = common::write_file_atomic(std::string(common::trim_space(path)), common::as_bytes(content), 0644);
        !written) {
      return fatal(io, written.error().message());
    }
  }
  fmt::print(io.out, "{}\n", json);
  return 0;
}

}  // namespace tarvel::cli
