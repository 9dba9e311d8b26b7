// Gateway cache files as a node reads them at start-up: every entry read has a trimmed, non-empty
// host and a time that is not negative, and the entries written back read again unchanged.

#include "fuzz/fuzz.h"
#include "common/strings.h"
#include "tarvel/relay/gateway_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::relay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = parse_gateway_cache(text);
  for (const GatewayCacheEntry& entry : entries) {
    FUZZ_CHECK(!entry.host.empty() && common::trim_space(entry.host) == entry.host);
    FUZZ_CHECK(common::trim_space(entry.name) == entry.name && entry.seen_at >= 0);
  }
  const auto written = encode_gateway_cache("fuzznet", common::Time::from_unix(1'700'000'000), entries);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(parse_gateway_cache(*written) == entries);
  return 0;
}
