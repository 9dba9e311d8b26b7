#pragma once
// One BLAKE3 digest assembled from the fields the library's labelled digests frame: raw labels,
// little-endian integers, and byte strings preceded by their length as a u64.
//
// Every digest of the proof framework is "label ‖ fields" in plain-mode BLAKE3 with a 32-byte
// output; this builder keeps that framing in one place so each digest reads as its field list.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/lattice/hash_framing.h"
#include "primitives/blake3.h"

namespace murok::proofs {

// The 32-byte digest every labelled hash of the library produces (the transcripts name it too).
using Digest = std::array<std::uint8_t, 32>;

class DigestBuilder {
 public:
  DigestBuilder() = default;
  // Starts the digest with `label`, absorbed without a length prefix.
  explicit DigestBuilder(std::string_view label) { raw(label); }

  DigestBuilder& raw(common::ByteSpan bytes) { hasher_.update(bytes); return *this; }
  DigestBuilder& raw(std::string_view text) { return raw(common::as_bytes(text)); }
  DigestBuilder& u8(std::uint8_t value) { return raw(common::ByteSpan(&value, 1)); }
  DigestBuilder& u16(std::uint16_t value);
  DigestBuilder& u32(std::uint32_t value);
  DigestBuilder& u64(std::uint64_t value);
  // Two's complement, 16 bytes little-endian.
  DigestBuilder& u128(unsigned __int128 value);
  // u64 length, then the bytes.
  DigestBuilder& prefixed(common::ByteSpan bytes) { return u64(bytes.size()).raw(bytes); }
  DigestBuilder& prefixed(std::string_view text) { return prefixed(common::as_bytes(text)); }

  Digest finalize() const { return hasher_.finalize(); }

 private:
  primitives::Blake3 hasher_;
};

inline DigestBuilder& DigestBuilder::u16(std::uint16_t value) {
  lattice::absorb_u16(hasher_, value);
  return *this;
}

inline DigestBuilder& DigestBuilder::u32(std::uint32_t value) {
  lattice::absorb_u32(hasher_, value);
  return *this;
}

inline DigestBuilder& DigestBuilder::u64(std::uint64_t value) {
  lattice::absorb_u64(hasher_, value);
  return *this;
}

inline DigestBuilder& DigestBuilder::u128(unsigned __int128 value) {
  std::uint8_t le[16];
  common::store_le64(le, static_cast<std::uint64_t>(value));
  common::store_le64(le + 8, static_cast<std::uint64_t>(value >> 64));
  return raw(le);
}

}  // namespace murok::proofs
