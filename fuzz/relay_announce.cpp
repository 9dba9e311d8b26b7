// Gateway announcements (the first byte picks the self or the map decoder): a decoded message
// takes no more than the input, decodes again from its own encoding to the same fields, and, when
// nothing in it needed trimming or leaving out, encodes to exactly the bytes it was read from.

#include "common/strings.h"
#include "fuzz/fuzz.h"
#include "tarvel/relay/announce.h"

namespace {

using namespace tarvel::relay;

bool same(const GatewayMapEntry& a, const GatewayMapEntry& b) {
  return a.name == b.name && a.host == b.host && a.flags == b.flags;
}

void self_announce(common::ByteSpan bytes) {
  const auto decoded = decode_gateway_announce(bytes);
  if (!decoded) return;
  FUZZ_CHECK(decoded->size <= bytes.size());
  const GatewayAnnounce& announce = decoded->announce;
  const auto encoded = announce.encode();
  const std::string_view url = common::trim_space(announce.url);
  if (url.empty() || url.size() > kMaxAnnounceUrlBytes) {
    FUZZ_CHECK(!encoded);
    return;
  }
  FUZZ_CHECK(encoded.has_value());
  const auto again = decode_gateway_announce(*encoded);
  FUZZ_CHECK(again && again->size == encoded->size() && again->announce.url == url &&
             again->announce.gw_pub == announce.gw_pub && again->announce.sig == announce.sig &&
             again->announce.unix_sec == announce.unix_sec);
  if (url == announce.url) FUZZ_CHECK(*encoded == common::Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(decoded->size)));
}

void map_announce(common::ByteSpan bytes) {
  const auto decoded = decode_gateway_map_announce(bytes);
  if (!decoded) return;
  FUZZ_CHECK(decoded->size <= bytes.size());
  const GatewayMapAnnounce& announce = decoded->announce;
  const auto encoded = announce.encode();
  FUZZ_CHECK(encoded.has_value());
  const auto again = decode_gateway_map_announce(*encoded);
  FUZZ_CHECK(again && again->size == encoded->size());
  // The encoding keeps exactly the entries the digest counts, trimmed.
  FUZZ_CHECK(gateway_map_hash(1, again->announce.entries, announce.gw_pub, announce.unix_sec) ==
             gateway_map_hash(1, announce.entries, announce.gw_pub, announce.unix_sec));
  const bool untouched = std::ranges::all_of(announce.entries, [](const GatewayMapEntry& entry) {
    return !entry.name.empty() && !entry.host.empty() && common::trim_space(entry.name) == entry.name &&
           common::trim_space(entry.host) == entry.host;
  });
  if (untouched) {
    FUZZ_CHECK(std::ranges::equal(again->announce.entries, announce.entries, same));
    FUZZ_CHECK(*encoded == common::Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(decoded->size)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  if (input.flag()) {
    map_announce(input.rest());
  } else {
    self_announce(input.rest());
  }
  return 0;
}
