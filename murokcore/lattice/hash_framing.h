#pragma once
// The field framing every labelled hash of the library uses: little-endian integers and byte
// strings preceded by their length as a u64 (LP(x) = LE64(|x|) ‖ x). One spelling serves both hash
// families the library feeds: BLAKE3 hashers and Keccak sponges.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "primitives/blake3.h"

namespace murok::lattice {

inline void absorb(primitives::Blake3& h, common::ByteSpan data) { h.update(data); }
template <typename Sponge>
void absorb(Sponge& sponge, common::ByteSpan data) {
  sponge.absorb(data);
}

// v as little-endian bytes, for byte-string parts of framed digests.
inline std::array<std::uint8_t, 4> le32_bytes(std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  common::store_le32(b.data(), v);
  return b;
}
inline std::array<std::uint8_t, 8> le64_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  common::store_le64(b.data(), v);
  return b;
}

template <typename Hash>
void absorb_u16(Hash& h, std::uint16_t v) {
  std::uint8_t le[2];
  common::store_le16(le, v);
  absorb(h, le);
}

template <typename Hash>
void absorb_u32(Hash& h, std::uint32_t v) {
  std::uint8_t le[4];
  common::store_le32(le, v);
  absorb(h, le);
}

template <typename Hash>
void absorb_u64(Hash& h, std::uint64_t v) {
  std::uint8_t le[8];
  common::store_le64(le, v);
  absorb(h, le);
}

template <typename Hash>
void absorb_length_prefixed(Hash& h, common::ByteSpan data) {
  absorb_u64(h, data.size());
  absorb(h, data);
}

// BLAKE3 over `prefix` (no length), LP(label), then LP(part) for each part in order; the number of
// parts is not hashed. The library's `digest_bytes` families share this framing and differ only in
// their prefix; each family keeps its prefix and its entry point in its own namespace.
inline std::array<std::uint8_t, 32> prefixed_labelled_digest(std::string_view prefix, std::string_view label,
                                                             std::span<const common::ByteSpan> parts) {
  primitives::Blake3 h;
  absorb(h, common::as_bytes(prefix));
  absorb_length_prefixed(h, common::as_bytes(label));
  for (common::ByteSpan part : parts) absorb_length_prefixed(h, part);
  return h.finalize();
}

}  // namespace murok::lattice
