#pragma once
// "seed-rollout-check": audits a bootstrap set-up before it goes live. It fetches every manifest
// endpoint of an inventory and verifies each against the trusted keys, probes every operator
// address over TCP, counts regions and autonomous systems, and gives a verdict ("pass", "warn",
// "fail") as JSON and optionally Markdown. The exit status is 0 whatever the verdict.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/cli/command.h"

namespace tarvel::cli {

// Members the check does not use ("expected_ports") are not read.
struct InventoryOperator {
  std::string name{};
  std::string region{};
  std::string asn{};
  std::string provider{};
  std::vector<std::string> addresses{};
  bool manifest = false;
  bool seed = false;
  bool relay = false;
};

struct OperatorInventory {
  std::string network{};  // trimmed
  std::vector<std::string> manifest_urls{};
  std::vector<std::string> trusted_pubkeys{};
  std::vector<std::string> rotation_pubkeys{};
  bool require_diversity = false;
  std::int64_t min_regions = 0;
  std::int64_t min_asns = 0;
  std::int64_t min_healthy_seeds = 0;
  std::vector<InventoryOperator> operators{};
};

// Strict JSON as the manifest configuration; "inventory.network is required" for a blank network.
common::Result<OperatorInventory> parse_operator_inventory(std::string_view text);

struct ManifestProbeReport {
  std::string url{};
  bool reachable = false;
  std::int64_t http_status = 0;
  bool verified = false;
  std::uint64_t sequence = 0;
  std::string generated_at{};
  std::string expires_at{};
  std::vector<std::string> seeds{};
  std::string error{};
};

struct OperatorProbeReport {
  std::string name{};
  std::string region{};
  std::string asn{};
  std::string provider{};
  std::vector<std::string> addresses{};
  std::vector<std::string> healthy_addresses{};
  std::vector<std::string> roles{};
  std::string error{};
};

struct RolloutSummary {
  std::int64_t healthy_manifest_endpoints = 0;
  std::int64_t healthy_seeds = 0;
  std::vector<std::string> regions{};
  std::vector<std::string> asns{};
  std::int64_t trusted_pubkeys = 0;
  std::int64_t rotation_pubkeys = 0;
};

struct RolloutCheckReport {
  std::string generated_at{};
  std::string network{};
  std::string status{};
  std::vector<std::string> errors{};
  std::vector<std::string> warnings{};
  RolloutSummary summary{};
  std::vector<ManifestProbeReport> manifests{};
  std::vector<OperatorProbeReport> operators{};
};
void write_json(common::JsonWriter& writer, const ManifestProbeReport& report);
void write_json(common::JsonWriter& writer, const OperatorProbeReport& report);
void write_json(common::JsonWriter& writer, const RolloutSummary& summary);
void write_json(common::JsonWriter& writer, const RolloutCheckReport& report);

// The whole check of a loaded inventory. Errors: parse_trusted_pubkeys's only.
common::Result<RolloutCheckReport> run_rollout_check(const OperatorInventory& inventory, common::Duration timeout,
                                                     const common::Clock& clock = common::real_clock());

std::string render_rollout_markdown(const RolloutCheckReport& report);

int cmd_seed_rollout_check(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
