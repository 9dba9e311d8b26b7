/*
 * Turns integer lists, polynomials and envelopes into fixed-length byte strings and back. Two
 * routes produce the same bit stream: a general packer for any width up to 64, and a faster one
 * for 28-bit coefficients that works on pairs. The public functions check lengths before touching
 * data and report a bad value separately from a bad length. The 900-byte form puts a four-byte
 * header in front of the body and reuses the pair routines. Nothing is kept between calls.
 */
#include "murokcore/proofs/serialization.h"

#include <algorithm>
#include <cstring>

namespace murok::proofs {
namespace {

using lattice::kN;
using lattice::kQMinus1;

constexpr unsigned kQ28Width = 28;
// 900 - 896 = 4: the domain byte and three reserved zero bytes.
constexpr std::size_t kQ28HeaderSize = kQ28PolySize - kQ28BodySize;

// Rounds up to whole bytes: three 5-bit values are 15 bits and take (15 + 7) / 8 = 2 bytes. The
// product can wrap for a huge count (with a 64-bit size_t, 2^58 values of 64 bits give 0), which
// is why unpack_values bounds count first.
std::size_t packed_size(std::size_t count, unsigned width) { return (count * width + 7) / 8; }

std::uint64_t low_bits(std::uint64_t value, unsigned width) {
  // Shifting a 64-bit integer by 64 is undefined in C++, so full width bypasses the mask.
  return width >= 64 ? value : value & ((std::uint64_t{1} << width) - 1);
}

// The one bit packer: an accumulator of at most 64 + 7 bits, emitted a byte at a time.
void pack_into(std::span<const std::uint64_t> values, unsigned width, std::uint8_t* out) {
  lattice::u128 acc = 0;
  unsigned held = 0;
  for (std::uint64_t v : values) {
    // Masking comes first because excess high bits would be ORed into the next value. Packing 1,
    // 25, 0 at width 5 gives 1 + 25 * 32 = 0x321 after two values: 0x21 is emitted, and 0x03
    // remains for the last byte.
    acc |= static_cast<lattice::u128>(low_bits(v, width)) << held;
    held += width;
    while (held >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
  // Writes the last 1 to 7 bits. When the total is a whole number of bytes nothing is left, and
  // out, now one past the end, is not written.
  if (held > 0) *out = static_cast<std::uint8_t>(acc);
}

// The reverse; false when a bit after the last value is set. REQUIRES: in holds exactly
// packed_size(out.size(), width) bytes.
bool unpack_into(const std::uint8_t* in, unsigned width, std::span<std::uint64_t> out) {
  lattice::u128 acc = 0;
  unsigned held = 0;
  for (std::uint64_t& v : out) {
    // Bytes are fetched only when the next value needs them, so the loop stops at the last byte of
    // an exactly sized input.
    while (held < width) {
      acc |= static_cast<lattice::u128>(*in++) << held;
      held += 8;
    }
    v = low_bits(static_cast<std::uint64_t>(acc), width);
    acc >>= width;
    held -= width;
  }
  // What remains is the padding: reading one 4-bit value from 0x1F leaves a 1, so the input is
  // refused.
  return acc == 0;
}

// The Q28 body, two coefficients (56 bits) per seven bytes: the same bits as pack_into with width
// 28, without a wide accumulator. REQUIRES: every coefficient below 2^28.
static_assert(kN * kQ28Width == kQ28BodySize * 8, "the body has no padding bits");

void pack_body(const std::array<std::uint64_t, kN>& coeffs, std::uint8_t* body) {
  for (std::size_t t = 0; t < kN / 2; ++t) {
    // The first coefficient takes the low 28 bits: 1 and 2 give 0x20000001, stored as 01 00 00 20
    // 00 00 00. A coefficient of 2^28 or more would run into its neighbour, so callers check the
    // range first.
    const std::uint64_t pair = coeffs[2 * t] | coeffs[2 * t + 1] << kQ28Width;
    for (std::size_t k = 0; k < 7; ++k) body[7 * t + k] = static_cast<std::uint8_t>(pair >> (8 * k));
  }
}

// Decodes a body of exactly 896 bytes; false when a coefficient is above q - 1.
bool unpack_body(const std::uint8_t* body, lattice::Poly& p) {
  std::uint64_t above = 0;
  for (std::size_t t = 0; t < kN / 2; ++t) {
    std::uint64_t pair = 0;
    for (std::size_t k = 0; k < 7; ++k) pair |= std::uint64_t{body[7 * t + k]} << (8 * k);
    p.coeffs[2 * t] = pair & ((std::uint64_t{1} << kQ28Width) - 1);
    p.coeffs[2 * t + 1] = pair >> kQ28Width;
    // Collects the check without an early exit, so p's coefficients are all overwritten even when
    // the body is refused. p.domain is not touched.
    above |= (kQMinus1 - p.coeffs[2 * t]) | (kQMinus1 - p.coeffs[2 * t + 1]);
  }
  return (above >> 63) == 0;  // kQMinus1 - c wraps exactly when c > q - 1
}

}  // namespace

common::Bytes pack_values(std::span<const std::uint64_t> values, unsigned width) {
  common::Bytes out(packed_size(values.size(), width), 0);
  pack_into(values, width, out.data());
  return out;
}

Expected<std::vector<std::uint64_t>> unpack_values(common::ByteSpan bytes, std::size_t count, unsigned width) {
  // count is the caller's; comparing before allocating keeps a large count from allocating.
  if (count > bytes.size() * 8 || bytes.size() != packed_size(count, width))
    return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  std::vector<std::uint64_t> values(count);
  if (!unpack_into(bytes.data(), width, values)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return values;
}

Expected<common::Bytes> pack_poly_mod_q_28(const lattice::Poly& p) {
  // The body has no domain byte, so an NTT-domain polynomial would be read back as a
  // coefficient-domain one; it is refused here.
  if (!lattice::is_valid_coeff_operand(p)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  common::Bytes body(kQ28BodySize);
  pack_body(p.coeffs, body.data());
  return body;
}

Expected<lattice::Poly> unpack_poly_mod_q_28(common::ByteSpan bytes) {
  if (bytes.size() != kQ28BodySize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  lattice::Poly p;
  if (!unpack_body(bytes.data(), p)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return p;
}

MurokErrorCode write_poly_q28(const lattice::Poly& p, std::span<std::uint8_t> out) {
  if (out.size() != kQ28PolySize) return MUROK_MP_ERR_INVALID_ARG;
  if (!lattice::is_canonical(p)) return MUROK_MP_ERR_DOMAIN;
  out[0] = p.domain;
  // The caller's buffer may hold old data, and read_poly_q28 refuses non-zero reserved bytes.
  std::fill_n(out.begin() + 1, kQ28HeaderSize - 1, 0);
  pack_body(p.coeffs, out.data() + kQ28HeaderSize);
  return MUROK_OK;
}

MurokErrorCode append_poly_q28(const lattice::Poly& p, common::Bytes& out) {
  // Checked before the resize, so a refused polynomial leaves out at its old length.
  if (!lattice::is_canonical(p)) return MUROK_MP_ERR_DOMAIN;
  const std::size_t start = out.size();
  out.resize(start + kQ28PolySize);
  return write_poly_q28(p, std::span(out).subspan(start));
}

Expected<lattice::Poly> read_poly_q28(common::ByteSpan bytes) {
  lattice::Poly p;
  if (MurokErrorCode rc = read_poly_q28(bytes, p); rc != MUROK_OK) return std::unexpected(rc);
  return p;
}

MurokErrorCode read_poly_q28(common::ByteSpan bytes, lattice::Poly& out) {
  if (bytes.size() != kQ28PolySize) return MUROK_MP_ERR_INVALID_ARG;
  if (bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0 || bytes[0] > lattice::kNttDomain) return MUROK_MP_ERR_DOMAIN;
  if (!unpack_body(bytes.data() + kQ28HeaderSize, out)) return MUROK_MP_ERR_DOMAIN;
  // Set last: if the body is refused, out holds new coefficients with its previous domain.
  out.domain = bytes[0];
  return MUROK_OK;
}

std::array<std::uint8_t, kEnvelopeSize> NativeTransferProofEnvelopeV1::encode() const {
  std::array<std::uint8_t, kEnvelopeSize> out{};
  out[0] = 1;
  common::store_le32(out.data() + 1, header_word);
  // Digest i starts at 5 + 32 * i, after the version byte and header word; the last one fills
  // bytes 165 to 196.
  for (std::size_t i = 0; i < digests.size(); ++i) std::memcpy(out.data() + 5 + 32 * i, digests[i].data(), 32);
  return out;
}

Expected<NativeTransferProofEnvelopeV1> NativeTransferProofEnvelopeV1::decode(common::ByteSpan bytes) {
  if (bytes.size() != kEnvelopeSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (bytes[0] != 1) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  NativeTransferProofEnvelopeV1 envelope;
  envelope.header_word = common::load_le32(bytes.data() + 1);
  for (std::size_t i = 0; i < envelope.digests.size(); ++i)
    std::memcpy(envelope.digests[i].data(), bytes.data() + 5 + 32 * i, 32);
  return envelope;
}

}  // namespace murok::proofs
