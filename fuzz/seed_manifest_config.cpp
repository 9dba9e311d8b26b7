// The operator's manifest configuration and the rollout inventory, both hand-written JSON (a first
// byte selects which). A configuration that parses gives a seed list that is trimmed, splits into
// host and port, holds no repeats and is sorted; an inventory that parses has a trimmed, non-blank
// network.

#include <algorithm>

#include "common/net_addr.h"
#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/cli/seed_manifest_config.h"
#include "tarvel/cli/seed_rollout_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const bool inventory = input.flag();
  const std::string_view text = tarvel::fuzz::FuzzInput::text(input.rest());
  if (inventory) {
    auto parsed = tarvel::cli::parse_operator_inventory(text);
    if (parsed) {
      FUZZ_CHECK(!parsed->network.empty());
      FUZZ_CHECK(common::trim_space(parsed->network) == parsed->network);
    }
    return 0;
  }
  auto config = tarvel::cli::parse_seed_manifest_config(text);
  if (!config) return 0;
  const std::vector<std::string> seeds = tarvel::cli::normalize_seed_list(tarvel::cli::candidate_seeds(*config));
  FUZZ_CHECK(std::is_sorted(seeds.begin(), seeds.end()));
  FUZZ_CHECK(std::adjacent_find(seeds.begin(), seeds.end()) == seeds.end());
  for (const std::string& seed : seeds) {
    FUZZ_CHECK(!seed.empty() && common::trim_space(seed) == seed);
    FUZZ_CHECK(common::net::split_host_port(seed).has_value());
  }
  FUZZ_CHECK(tarvel::cli::normalize_seed_list(seeds) == seeds);
  return 0;
}
