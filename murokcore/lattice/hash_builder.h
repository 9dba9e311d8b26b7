#pragma once
// The one builder of the library's labelled hashes: a BLAKE3 hasher, or a Keccak sponge, fed field
// by field, each field in one of the two framings the library uses, named at every call:
//  - raw: the bytes as they are; integers as fixed-width little-endian (u8 .. u128);
//  - prefixed: LP(x) = LE64(|x|) || x, the length first; prefixed_u8/u32/u64 are LP of the integer's
//    little-endian bytes.
// A polynomial vector enters as its raw image (raw_image, prefixed_image), hashed where it lies.
// A label is a field like any other: DigestBuilder(label) starts with the label raw, and a framing
// that length-prefixes its label writes .prefixed(label). The bytes absorbed are consensus
// material; each digest's framing is pinned by a known answer.
//
// A builder is a value: a copy continues independently, so a prefix shared by many digests is
// absorbed once. Not shared between threads. The BLAKE3 and Keccak states wipe themselves on
// release, so secret fields need no extra care here.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "murokcore/lattice/core.h"
#include "primitives/blake3.h"

namespace murok::lattice {

template <typename Hash>
class HashBuilder {
 public:
  HashBuilder() = default;
  // Continues a hasher started elsewhere (a keyed or derive-key BLAKE3).
  explicit HashBuilder(Hash hash) : hash_(std::move(hash)) {}
  // Starts with `label`, raw.
  explicit HashBuilder(std::string_view label) { raw(label); }

  // ---- raw framing ----
  HashBuilder& raw(common::ByteSpan bytes) {
    if constexpr (requires { hash_.update(bytes); }) {
      hash_.update(bytes);
    } else {
      hash_.absorb(bytes);
    }
    return *this;
  }
  HashBuilder& raw(std::string_view text) { return raw(common::as_bytes(text)); }
  HashBuilder& u8(std::uint8_t value) { return raw(common::ByteSpan(&value, 1)); }
  HashBuilder& u16(std::uint16_t value) { return raw(le<2>(value, common::store_le16)); }
  HashBuilder& u32(std::uint32_t value) { return raw(le<4>(value, common::store_le32)); }
  HashBuilder& u64(std::uint64_t value) { return raw(le<8>(value, common::store_le64)); }
  // Two's complement, 16 bytes little-endian.
  HashBuilder& u128(unsigned __int128 value) {
    std::array<std::uint8_t, 16> bytes;
    common::store_le64(bytes.data(), static_cast<std::uint64_t>(value));
    common::store_le64(bytes.data() + 8, static_cast<std::uint64_t>(value >> 64));
    return raw(bytes);
  }

  // ---- prefixed framing ----
  HashBuilder& prefixed(common::ByteSpan bytes) { return u64(bytes.size()).raw(bytes); }
  HashBuilder& prefixed(std::string_view text) { return prefixed(common::as_bytes(text)); }
  HashBuilder& prefixed_u8(std::uint8_t value) { return prefixed(common::ByteSpan(&value, 1)); }
  HashBuilder& prefixed_u32(std::uint32_t value) { return prefixed(le<4>(value, common::store_le32)); }
  HashBuilder& prefixed_u64(std::uint64_t value) { return prefixed(le<8>(value, common::store_le64)); }

  // ---- polynomial images, read in place (image_view): the same bytes as to_bytes(v), uncopied ----
  template <std::size_t K>
  HashBuilder& raw_image(const PolyVec<K>& v) {
    for (const Poly& p : v.polys) raw(image_view(p));
    return *this;
  }
  template <std::size_t K>
  HashBuilder& prefixed_image(const PolyVec<K>& v) {
    return u64(K * kPolyImageSize).raw_image(v);
  }

  // ---- output ----
  // The state, moved out (to squeeze a sponge); the builder is left empty.
  Hash take() { return std::move(hash_); }
  // BLAKE3 only: the 32-byte digest, the first out.size() bytes of the extendable output, a reader.
  std::array<std::uint8_t, 32> finalize() const
    requires std::same_as<Hash, primitives::Blake3>
  {
    return hash_.finalize();
  }
  void finalize(std::span<std::uint8_t> out) const
    requires std::same_as<Hash, primitives::Blake3>
  {
    hash_.finalize(out);
  }
  primitives::Blake3Reader reader() const
    requires std::same_as<Hash, primitives::Blake3>
  {
    return hash_.reader();
  }

 private:
  template <std::size_t N, typename T, typename Store>
  static std::array<std::uint8_t, N> le(T value, Store store) {
    std::array<std::uint8_t, N> bytes;
    store(bytes.data(), value);
    return bytes;
  }

  Hash hash_;
};

// The labelled 32-byte digests: BLAKE3 in plain mode.
using DigestBuilder = HashBuilder<primitives::Blake3>;

// The digest of the `digest_bytes` families of the library, which share this framing and differ in
// their prefix only: `prefix` raw, the label and then every part prefixed; the number of parts is
// not hashed. Each family keeps its prefix and its entry point in its own module.
inline std::array<std::uint8_t, 32> prefixed_labelled_digest(std::string_view prefix, std::string_view label,
                                                             std::span<const common::ByteSpan> parts) {
  DigestBuilder d(prefix);
  d.prefixed(label);
  for (common::ByteSpan part : parts) d.prefixed(part);
  return d.finalize();
}

// An integer as little-endian bytes, for the byte-string parts of such digests.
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

}  // namespace murok::lattice
