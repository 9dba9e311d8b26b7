#pragma once
// The public seed registry (its route is in routes/chain_view_endpoints.h): the network's seed relays (the three the
// deployment configures, then candidates named by the variable kExtraSeedsVariable, read on every
// request) with the rules a public node follows to join. Read-only; no credentials; nothing is
// kept between requests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_object.h"
#include "common/json_writer.h"
#include "tarvel/merchant/service/config.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kExtraSeedsVariable = "TARVEL_CR5T18_EXTRA_SEEDS";

// One seed; written with its keys in field order, "dns_name" and "notes" left out when empty.
struct SeedRegistryEntry {
  std::int64_t sequence = 0;
  std::string seed_id;
  std::string code;
  std::string role;
  std::string region;
  std::string address;
  std::string dns_name;
  std::string status;
  bool canonical = false;
  bool public_p2p = false;
  bool can_mine = false;
  std::string notes;
};
void write_json(common::JsonWriter& writer, const SeedRegistryEntry& entry);

// The three built-in entries (addresses and DNS zone from `config`), then one candidate per piece
// of the comma-separated `extra_seeds`, each trimmed: an empty piece and one equal (case included)
// to an address already listed are skipped, the others numbered on from 4. REQUIRES: the defaults
// applied to `config` (apply_defaults).
std::vector<SeedRegistryEntry> seed_registry_entries(const Config& config, std::string_view extra_seeds);

// The entries for the service's configuration and the variable's current value.
std::vector<SeedRegistryEntry> current_seed_registry_entries(const Service& service);

// The registry as answered: the current entries with the onboarding rules a public node follows.
common::JsonObject seed_registry_answer(const Service& service);

}  // namespace tarvel::merchant
