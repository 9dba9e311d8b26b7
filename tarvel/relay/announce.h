#pragma once
// Gateway announcements, appended to every directory response of a gateway with a signing
// identity: the self announcement names the WebSocket URL under which the gateway is reached, the
// map announcement lists gateways by name and host. Both are bound to the network by its magic,
// carry the signer's public key and are time-stamped. Integers little-endian.
//
// Self announcement (L + P + S + 16 bytes):
//   URL length L u16 (1..2,048 when encoded) | URL | scheme u16 (0x0102) | key length P u16 (> 0)
//   | signature length S u16 (> 0) | time u64 (Unix seconds) | key | signature
// Map announcement:
//   entry count N u16 (<= 1,024) | N x (name length u8 (1..255) | name | host length u8 (1..255) |
//   host | flags u8) | scheme u16 | P u16 | S u16 | time u64 | key | signature
//
// Signed digests (SHA-256):
//   announce_hash:    "tarvel-gw-announce-dilithium2-v1" | magic u32 | URL length u16 | URL |
//                     key length u16 | key | time u64
//   gateway_map_hash: "tarvel-gw-map-announce-dilithium2-v1" | magic u32 | count u16 | per counted
//                     entry: name length u8 | name | host length u8 | host | flags u8 | key length
//                     u16 | key | time u64
// where the counted entries are those whose name and host, trimmed of white space, are both
// non-empty and shorter than 256 bytes, taken trimmed and in list order: exactly the entries an
// encoding carries, so an encoded map always verifies.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/timestamp.h"
#include "primitives/digest.h"
#include "tarvel/relay/identity.h"

namespace tarvel::relay {

inline constexpr std::size_t kMaxAnnounceUrlBytes = 2048;
inline constexpr std::size_t kMaxGatewayMapEntries = 1024;
inline constexpr common::Duration kDefaultAnnounceSkew = std::chrono::seconds(600);

struct GatewayAnnounce {
  std::string url;
  common::Bytes gw_pub;
  std::uint64_t unix_sec = 0;
  common::Bytes sig;

  // Errors: "relay: empty announce url" (after trimming), "relay: bad pq announce lengths" (URL
  // over 2,048 bytes, key or signature empty or over 65,535 bytes). The URL is written trimmed.
  common::Result<common::Bytes> encode() const;
};

struct GatewayMapEntry {
  std::string name;
  std::string host;
  std::uint8_t flags = 0;  // carried and signed, read by nobody
};

struct GatewayMapAnnounce {
  std::vector<GatewayMapEntry> entries;
  common::Bytes gw_pub;
  std::uint64_t unix_sec = 0;
  common::Bytes sig;

  // Errors: "relay: bad pq gw map lengths" (more than 1,024 entries given, key or signature empty
  // or over 65,535 bytes). Entries outside the counted ones are left out; names and hosts are
  // written trimmed.
  common::Result<common::Bytes> encode() const;

  // Checks that `unix_sec` lies within `skew` of `now` (both ends included; skew <= 0 means 600 s;
  // whole seconds, fractions dropped), else "relay: gw map time skew"; then the signature over
  // gateway_map_hash with `magic` and the announcement's own entries, key and time under the key
  // it carries, else "relay: bad pq gw map sig". Which keys to trust is the caller's choice.
  [[nodiscard]] common::Status verify(std::uint32_t magic, common::Duration skew, const common::Time& now) const;
};

// One announcement read from the front of `bytes`, and the bytes it took (later ones may follow).
struct DecodedGatewayAnnounce {
  GatewayAnnounce announce;
  std::size_t size = 0;
};
struct DecodedGatewayMapAnnounce {
  GatewayMapAnnounce announce;
  std::size_t size = 0;
};

// Errors: "relay: truncated pq gw announce", "relay: unsupported gateway announce scheme",
// "relay: bad pq gw announce lengths". URLs of any length that fits the field are accepted.
common::Result<DecodedGatewayAnnounce> decode_gateway_announce(common::ByteSpan bytes);

// Errors: "relay: truncated pq gw map", "relay: bad pq gw map count" (above 1,024), "relay:
// truncated pq gw map trailer", "relay: unsupported gw map scheme", "relay: bad pq gw map
// lengths". Names and hosts are taken as they are.
common::Result<DecodedGatewayMapAnnounce> decode_gateway_map_announce(common::ByteSpan bytes);

primitives::Hash256 announce_hash(std::uint32_t magic, std::string_view url, common::ByteSpan public_key,
                                  std::uint64_t unix_sec);
primitives::Hash256 gateway_map_hash(std::uint32_t magic, const std::vector<GatewayMapEntry>& entries,
                                     common::ByteSpan public_key, std::uint64_t unix_sec);

// A gateway's signed announcements at `now`. Errors: "relay: missing gateway ident" (no
// identity), "relay: missing advertise url" (empty after trimming), "relay: empty broadcast map",
// the signer's error. The map keeps the entries whose trimmed name and host are not empty.
common::Result<GatewayAnnounce> build_self_announce(const GatewayIdentity* identity, std::uint32_t magic,
                                                    std::string_view advertise_url, const common::Time& now);
common::Result<GatewayMapAnnounce> build_map_announce(const GatewayIdentity* identity, std::uint32_t magic,
                                                      const std::vector<GatewayMapEntry>& broadcast_map,
                                                      const common::Time& now);

}  // namespace tarvel::relay
