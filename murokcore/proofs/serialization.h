#pragma once
// The packed forms in which polynomials leave the library: a little-endian bit packer, the 896-byte
// Q28 body (256 coefficients of 28 bits), the 900-byte Q28 polynomial form that every Q28 encoder
// and reader uses, and the fixed 197-byte transfer-proof envelope. Pure functions; thread-safe.
//
// Errors are the library's codes, with one meaning throughout: MUROK_MP_ERR_INVALID_ARG (-1) when
// the input does not have the length the operation requires, MUROK_MP_ERR_DOMAIN (-4) when a value
// is out of its range (a coefficient above q - 1, a padding bit set, an NTT-domain polynomial where
// the coefficient domain is required, a version byte other than 1).
//
// Bit stream: stream bit k is bit (k mod 8) of byte k/8, bit 0 least significant; bit j of value i
// is stream bit i*width + j.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::proofs {

inline constexpr std::size_t kQ28BodySize = 896;
inline constexpr std::size_t kQ28PolySize = 900;
inline constexpr std::size_t kEnvelopeSize = 197;

// Packs each value's low `width` bits (wider values are truncated); ceil(m*width/8) bytes, unused
// high bits of the last byte zero. REQUIRES: 1 <= width <= 64.
common::Bytes pack_values(std::span<const std::uint64_t> values, unsigned width);
// Reads `count` values of `width` bits. -1 unless the input is exactly ceil(count*width/8) bytes;
// -4 when a bit after the last value is set. REQUIRES: 1 <= width <= 64.
Expected<std::vector<std::uint64_t>> unpack_values(common::ByteSpan bytes, std::size_t count, unsigned width);

// The 896-byte body of a coefficient-domain polynomial; -4 for domain != 0 or a coefficient above
// q - 1.
Expected<common::Bytes> pack_poly_mod_q_28(const lattice::Poly& p);
// -1 unless exactly 896 bytes; -4 for a coefficient above q - 1. Domain 0.
Expected<lattice::Poly> unpack_poly_mod_q_28(common::ByteSpan bytes);

// The 900-byte form: domain byte, three zero bytes, the body. Either domain is carried.
// Writes into `out`, which must be exactly 900 bytes (-1 otherwise); -4 for a domain above 1 or a
// coefficient above q - 1. On failure `out` is left untouched.
MurokErrorCode write_poly_q28(const lattice::Poly& p, std::span<std::uint8_t> out);
// Appends the 900-byte form to `out`; -4 as above, and then nothing is appended.
MurokErrorCode append_poly_q28(const lattice::Poly& p, common::Bytes& out);
// Reads exactly 900 bytes: -1 for another length; -4 for a non-zero reserved byte, a domain byte
// above 1 or a coefficient above q - 1 (the first offender stops the read).
Expected<lattice::Poly> read_poly_q28(common::ByteSpan bytes);
// The same into `out`, which holds what was read so far when the read fails.
MurokErrorCode read_poly_q28(common::ByteSpan bytes, lattice::Poly& out);

// A fixed 197-byte envelope: version 1, header word (u32 LE), six 32-byte digests. The envelope
// fixes positions only; it does not interpret its fields.
struct NativeTransferProofEnvelopeV1 {
  std::uint32_t header_word = 0;
  std::array<std::array<std::uint8_t, 32>, 6> digests{};

  std::array<std::uint8_t, kEnvelopeSize> encode() const;
  // -1 unless exactly 197 bytes; -4 unless byte 0 (the version) is 1.
  static Expected<NativeTransferProofEnvelopeV1> decode(common::ByteSpan bytes);

  friend bool operator==(const NativeTransferProofEnvelopeV1&, const NativeTransferProofEnvelopeV1&) = default;
};

}  // namespace murok::proofs
