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
inline constexpr std::size_t kRingAddressLength = 1907;  // "tvlr", "1", 1896 data, 6 checksum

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
