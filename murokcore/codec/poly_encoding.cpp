/*
 * Converts one polynomial to and from a bare list of little-endian coefficients, or the same list
 * behind a 4-byte header. Both encoders run their size and canonical checks first and then share
 * one writer. The canonical decoder checks only the header itself and leaves the coefficients to
 * the bare decoder.
 */
#include "murokcore/codec/poly_encoding.h"

#include <algorithm>

#include "murokcore/proofs/serialization.h"

namespace murok::codec {
namespace {

// Ties the sizes of the C interface to the lattice constants, so a change on one side fails to
// compile: 4 + 4 * 256 = 1,028.
static_assert(kPolyQ28Size == proofs::kQ28PolySize);
static_assert(MUROK_MODULUS_Q == lattice::kQ && MUROK_POLY_COEFFICIENTS == lattice::kN);
constexpr std::size_t kHeaderSize = 4;
static_assert(kPolyCanonicalSize == kHeaderSize + kPolyCoeffsSize && kPolyCoeffsSize == 4 * lattice::kN);

void write_coeffs(const lattice::Poly& p, std::uint8_t* out) {
  for (std::size_t i = 0; i < lattice::kN; ++i) common::store_le32(out + 4 * i, std::uint32_t(p.coeffs[i]));
}

}  // namespace

MurokErrorCode encode_poly_canonical(const lattice::Poly& p, std::span<std::uint8_t> out) {
  if (out.size() != kPolyCanonicalSize) return MUROK_MP_ERR_INVALID_ARG;
  if (!lattice::is_canonical(p)) return MUROK_MP_ERR_DOMAIN;
  out[0] = p.domain;
  std::fill_n(out.begin() + 1, kHeaderSize - 1, 0);
  write_coeffs(p, out.data() + kHeaderSize);
  return MUROK_OK;
}

Expected<lattice::Poly> decode_poly_canonical(common::ByteSpan bytes) {
  if (bytes.size() != kPolyCanonicalSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  if (bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0 || bytes[0] > lattice::kNttDomain) {
    return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  // The remaining 1,028 - 4 = 1,024 bytes always pass the size check there, so only a coefficient
  // can still be refused.
  return decode_poly_coeffs_le_u32(bytes.subspan(kHeaderSize), bytes[0]);
}

MurokErrorCode encode_poly_coeffs_le_u32(const lattice::Poly& p, std::span<std::uint8_t> out) {
  if (out.size() != kPolyCoeffsSize) return MUROK_MP_ERR_INVALID_ARG;
  if (!lattice::is_canonical(p)) return MUROK_MP_ERR_DOMAIN;
  write_coeffs(p, out.data());
  return MUROK_OK;
}

Expected<lattice::Poly> decode_poly_coeffs_le_u32(common::ByteSpan bytes, std::uint8_t domain) {
  if (bytes.size() != kPolyCoeffsSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  lattice::Poly p;
  for (std::size_t i = 0; i < lattice::kN; ++i) {
    p.coeffs[i] = common::load_le32(bytes.data() + 4 * i);
    if (p.coeffs[i] > lattice::kQMinus1) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  // Stored unchecked; the caller must pass 0 or 1.
  p.domain = domain;
  return p;
}

}  // namespace murok::codec
