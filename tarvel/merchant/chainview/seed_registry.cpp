/*
 * Builds the numbered list of seed nodes and the registry answer around it. The built-in seeds
 * come first, with addresses from the config, followed by extra addresses from an environment
 * variable, which continue the numbering as candidates. seed_registry_entries works purely on its
 * arguments; current_seed_registry_entries feeds it the service's config and environment, read on
 * each call, and seed_registry_answer wraps the result.
 */
#include "tarvel/merchant/chainview/seed_registry.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/json_object.h"
#include "common/strings.h"
#include "common/timestamp.h"

namespace tarvel::merchant {
namespace {

using common::JsonMember;
using common::JsonObject;

constexpr std::uint16_t kP2PPort = 28444;

struct BuiltInSeed {
  std::string_view code;
  std::string_view role;
  std::string_view region;
  bool can_mine;
  std::string_view notes;
};
// A row's position gives its sequence number and selects its address in the config, so reordering
// rows would pair codes with other addresses and ids.
constexpr std::array<BuiltInSeed, 3> kBuiltInSeeds = {{
    {"NA-1", "canonical-relay", "North America", false, "US public ingress / relay"},
    {"AP-1", "canonical-relay", "Asia / Singapore", false, "SIN relay"},
    {"EU-1", "canonical-miner-relay", "Europe", true, "EU miner + dashboard backend"},
}};

// Four digits are a minimum width: 4 gives "seed-0004", 12345 gives "seed-12345".
std::string seed_id(std::int64_t sequence) { return fmt::format("seed-{:04d}", sequence); }

}  // namespace

void write_json(common::JsonWriter& w, const SeedRegistryEntry& e) {
  w.begin_object()
      .field("sequence", e.sequence)
      .field("seed_id", e.seed_id)
      .field("code", e.code)
      .field("role", e.role)
      .field("region", e.region)
      .field("address", e.address)
      .field_omitempty("dns_name", e.dns_name)
      .field("status", e.status)
      .field("canonical", e.canonical)
      .field("public_p2p", e.public_p2p)
      .field("can_mine", e.can_mine)
      .field_omitempty("notes", e.notes)
      .end_object();
}

std::vector<SeedRegistryEntry> seed_registry_entries(const Config& config, std::string_view extra_seeds) {
  const auto dns_name = [&](std::int64_t sequence) { return seed_id(sequence) + "." + config.seed_dns_zone; };

  std::vector<SeedRegistryEntry> entries;
  for (std::size_t i = 0; i < kBuiltInSeeds.size(); ++i) {
    const BuiltInSeed& seed = kBuiltInSeeds[i];
    const auto sequence = static_cast<std::int64_t>(i + 1);
    entries.push_back({.sequence = sequence, .seed_id = seed_id(sequence), .code = std::string(seed.code),
                       .role = std::string(seed.role), .region = std::string(seed.region),
                       .address = config.seed_addresses[i], .dns_name = dns_name(sequence), .status = "active",
                       .canonical = true, .public_p2p = true, .can_mine = seed.can_mine,
                       .notes = std::string(seed.notes)});
  }
  for (std::string_view rest = common::trim_space(extra_seeds); !rest.empty();) {
    // Without a comma, npos is cut down to the remaining length, so the last entry is the whole
    // rest.
    const std::size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view address = common::trim_space(rest.substr(0, comma));
    // Moves on before the checks below, or a skipped entry would be read forever. The limit keeps
    // the last step inside the text: "a,b" drops 2 characters, then 1 rather than 2.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    // Compares the address as exact text with built-in seeds and earlier extras alike, so the
    // first occurrence keeps its place.
    if (address.empty() ||
        std::ranges::any_of(entries, [&](const SeedRegistryEntry& entry) { return entry.address == address; })) {
      continue;
    }
    // Counts accepted entries, so skipped ones leave no gap: after three built-in seeds, "a,,a,b"
    // makes a number 4 and b number 5.
    const auto sequence = static_cast<std::int64_t>(entries.size() + 1);
    entries.push_back({.sequence = sequence, .seed_id = seed_id(sequence), .code = fmt::format("EXT-{}", sequence),
                       .role = "candidate-relay", .region = "external", .address = std::string(address),
                       .dns_name = dns_name(sequence), .status = "candidate", .canonical = false,
                       .public_p2p = true, .can_mine = false,
                       .notes = "added from " + std::string(kExtraSeedsVariable)});
  }
  return entries;
}

std::vector<SeedRegistryEntry> current_seed_registry_entries(const Service& service) {
  // An unset variable reads as empty text and leaves the built-in seeds alone. The temporary
  // string lives until the call returns, and the entries hold their own copies.
  return seed_registry_entries(service.config(), service.env()(std::string(kExtraSeedsVariable)).value_or(""));
}

JsonObject seed_registry_answer(const Service& service) {
  std::vector<SeedRegistryEntry> entries = current_seed_registry_entries(service);
  const JsonObject onboarding{
      {"must_expose_p2p", true},
      {"must_match_mainnet_genesis", true},
      {"must_not_expose_rpc", true},
      {"p2p_port", kP2PPort},
      {"public_node_marker", "TARVEL_CR5T18_PUBLIC_NODE_ONBOARDING=1"},
      {"recommended_seed_manifest_url", "/seed-manifest.json"},
      {"rpc_must_be_loopback_only", true},
  };
  // Taken before the entries are moved into the answer below.
  const std::size_t count = entries.size();
  // Keys are listed in ascending order, here and in the onboarding object, so a new one belongs at
  // its sorted place.
  return JsonObject{
      {"auto_archive_script", "scripts/tarvel_cr5t18_seed_registry_autogen.sh"},
      {"candidate_input", "seed_candidates.json"},
      {"entries", JsonMember::nested(std::move(entries))},
      {"generated_at", common::format_rfc3339(service.now().utc())},
      {"manifest_config_output", "seed-manifest-config.generated.json"},
      {"marker", "TARVEL_CR5T18_SEED_RELAY_REGISTRY=1"},
      {"network", "mainnet"},
      {"ok", true},
      {"onboarding", JsonMember::nested(onboarding)},
      {"registry_output", "seed-registry.generated.json"},
      {"seed_count", count},
      {"sequence_policy",
       "seed-0001, seed-0002, ...; append-only archive for candidates that pass reachability and genesis "
       "checks"},
      {"version", "cr5t18-consumer-wallet-lite-v1"},
  };
}

}  // namespace tarvel::merchant
