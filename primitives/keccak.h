#pragma once
// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512 and the SHAKE128/SHAKE256
// extendable-output functions with incremental absorb and streaming squeeze (the lattice samplers
// squeeze many short pieces from one state).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace primitives {

// The 24-round permutation over 25 little-endian lanes.
void keccak_f1600(std::array<std::uint64_t, 25>& lanes);

// A Keccak sponge with a byte-oriented absorb/squeeze interface. `Rate` is in bytes; `Pad` is the
// domain-separation byte (0x06 for SHA-3, 0x1f for SHAKE). Absorbing after squeezing has begun is
// a programming error.
template <std::size_t Rate, std::uint8_t Pad>
class KeccakSponge {
 public:
  KeccakSponge() = default;
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  KeccakSponge& absorb(common::ByteSpan data);
  // Writes the next out.size() bytes of output; the first call pads and finishes absorbing.
  void squeeze(std::span<std::uint8_t> out);

 private:
  void xor_byte(std::size_t index, std::uint8_t value);
  std::uint8_t state_byte(std::size_t index) const;

  std::array<std::uint64_t, 25> lanes_{};
  std::size_t offset_ = 0;  // bytes absorbed into, or squeezed from, the current block
  bool squeezing_ = false;
};

using Shake128 = KeccakSponge<168, 0x1f>;
using Shake256 = KeccakSponge<136, 0x1f>;
using Sha3_256Sponge = KeccakSponge<136, 0x06>;
using Sha3_512Sponge = KeccakSponge<72, 0x06>;

std::array<std::uint8_t, 32> sha3_256(common::ByteSpan data);
std::array<std::uint8_t, 64> sha3_512(common::ByteSpan data);
void shake128(common::ByteSpan data, std::span<std::uint8_t> out);
void shake256(common::ByteSpan data, std::span<std::uint8_t> out);

extern template class KeccakSponge<168, 0x1f>;
extern template class KeccakSponge<136, 0x1f>;
extern template class KeccakSponge<136, 0x06>;
extern template class KeccakSponge<72, 0x06>;

}  // namespace primitives
