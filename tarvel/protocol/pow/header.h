#pragma once
// The 80-byte block header, its hash and the proof-of-work check.

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::params {
struct ChainParams;
}

namespace tarvel::pow {

inline constexpr std::size_t kHeaderSize = 80;

// All integers little-endian: version 0-3, prev_hash 4-35, merkle_root 36-67, time 68-71,
// bits 72-75, nonce 76-79.
struct HeaderV1 {
  std::int32_t version = 0;
  hash::Hash prev_hash{};
  hash::Hash merkle_root{};
  std::uint32_t time = 0;  // Unix seconds
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;

  std::array<std::uint8_t, kHeaderSize> serialize() const;
  // REQUIRES: bytes.size() >= kHeaderSize; only the first 80 bytes are read.
  static HeaderV1 parse(common::ByteSpan bytes);
  // The block hash: hash256d of the serialization, in stored order. Does not allocate a buffer.
  hash::Hash hash_le() const;

  bool operator==(const HeaderV1&) const = default;
};

// The smallest nonce, counting up from 0, for which the header hash is at or below the target of
// its bits (the rest of the header as given); nullopt when no 32-bit nonce does.
std::optional<std::uint32_t> first_valid_nonce(HeaderV1 header);

// The header's hash is above its target: another nonce may pass, which no other failure allows.
inline constexpr common::Sentinel kInsufficientWorkError{"insufficient work"};

// First failure wins: "invalid target" (bits give a zero target), "target above pow limit",
// kInsufficientWorkError (hash above the target; a hash equal to the target passes).
common::Status validate_header_pow(const HeaderV1& header, const params::ChainParams& params);

}  // namespace tarvel::pow
