// The seed registry's list of extra seeds, as the variable may hold any text. The three configured
// seeds come first, unchanged; the entries are numbered 1, 2, ... with their ids and codes made
// from their numbers; every added address is a trimmed, non-empty piece of the text between commas,
// no address is listed twice, and each added address keeps the order of its first piece.

#include <set>
#include <string>

#include <fmt/format.h>

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/merchant/chainview/seed_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::merchant;
  static const Config config = [] {
    Config c;
    apply_defaults(c);
    return c;
  }();
  const std::string_view extra = tarvel::fuzz::FuzzInput::text({data, size});
  const auto entries = seed_registry_entries(config, extra);

  FUZZ_CHECK(entries.size() >= 3);
  std::set<std::string> seen;
  std::size_t searched_from = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SeedRegistryEntry& entry = entries[i];
    FUZZ_CHECK(entry.sequence == static_cast<std::int64_t>(i + 1));
    FUZZ_CHECK(entry.seed_id == fmt::format("seed-{:04d}", i + 1));
    FUZZ_CHECK(entry.dns_name == entry.seed_id + ".localhost");
    FUZZ_CHECK(seen.insert(entry.address).second);
    if (i < 3) {
      FUZZ_CHECK(entry.address == config.seed_addresses[i] && entry.canonical);
      continue;
    }
    FUZZ_CHECK(entry.code == fmt::format("EXT-{}", i + 1) && !entry.canonical && entry.status == "candidate");
    FUZZ_CHECK(!entry.address.empty() && entry.address.find(',') == std::string::npos);
    FUZZ_CHECK(common::trim_space(entry.address) == entry.address);
    const std::size_t at = extra.find(entry.address, searched_from);
    FUZZ_CHECK(at != std::string_view::npos);
    searched_from = at + entry.address.size();
  }
  return 0;
}
