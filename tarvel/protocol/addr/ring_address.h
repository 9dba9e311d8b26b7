#pragma once
// Ring addresses: the Bech32 text "tvlr1..." that names a receiver by its ML-KEM-768 public key, to
// which output notes are encrypted. The data part carries a version byte 3 and the 1184-byte key
// (1185 bytes = exactly 1896 five-bit groups), so every ring address is 1907 characters long.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::addr {

inline constexpr std::size_t kMlKem768PublicKeyBytes = 1184;
inline constexpr std::uint8_t kRingAddressVersion = 3;
inline constexpr std::size_t kRingAddressPayloadBytes = 1 + kMlKem768PublicKeyBytes;
// Payload lengths of the retired scan/spend address forms, which the decoder names.
inline constexpr std::size_t kLegacyRingPayloadShort = 65;
inline constexpr std::size_t kLegacyRingPayloadLong = 1249;

// Characters of a mainnet ring address text carrying `payload_bytes`: "tvlr", "1", the 5-bit data
// groups, 6 checksum characters.
constexpr std::size_t ring_address_text_length(std::size_t payload_bytes) {
  return 4 + 1 + (8 * payload_bytes + 4) / 5 + 6;
}
inline constexpr std::size_t kRingAddressLength = ring_address_text_length(kRingAddressPayloadBytes);
static_assert(kRingAddressLength == 1907 && ring_address_text_length(kLegacyRingPayloadLong) == 2010);

// The human-readable part of ring addresses: the parameter set's Bech32 part followed by "r".
std::string ring_address_hrp(const params::ChainParams& params);

// Errors: "nil params", "bad ML-KEM public key length: got=%d want=1184".
common::Result<std::string> encode_ring_address(const params::ChainParams* params, common::ByteSpan public_key);

// The 1184-byte key of a ring address (any letter case). Errors, first failure wins: "nil params",
// those of decode_bech32, "hrp mismatch: got=%s want=%s", those of the 5-to-8 bit conversion,
// the legacy text for 65- and 1249-byte payloads, "unsupported ring address version: %d",
// "bad murok-v4 ring address payload length: %d".
common::Result<common::Bytes> decode_ring_address(const params::ChainParams* params, std::string_view text);

}  // namespace tarvel::addr
