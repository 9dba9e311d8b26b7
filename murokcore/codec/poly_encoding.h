#pragma once
// The fixed byte forms of one polynomial of Z_q[X]/(X^256 + 1) that are not protobuf messages:
//  - canonical, 1,028 bytes: form flag (0 coefficient, 1 NTT form), three zero bytes, then the 256
//    coefficients as u32 LE; the form that crosses the C interface;
//  - coefficient, 1,024 bytes: the 256 coefficients as u32 LE, no form flag (the `raw` field of an
//    EncodedPoly);
//  - Q28, 900 bytes: form flag, three zero bytes, 28-bit coefficients in one LE bit stream. It is
//    written and read by proofs::write_poly_q28 / proofs::read_poly_q28, shared with every Q28
//    encoder of the proofs.
// Every coefficient written or read is at most q - 1. The encodings carry the form flag and never
// convert between forms. Encoders check everything before writing, so a refused polynomial leaves
// the output area untouched; decoders return a new Poly or a code. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/lattice/core.h"

namespace murok::codec {

inline constexpr std::size_t kPolyCanonicalSize = MUROK_POLY_CANONICAL_BYTES;
inline constexpr std::size_t kPolyCoeffsSize = MUROK_POLY_COEFFS_BYTES;
inline constexpr std::size_t kPolyQ28Size = MUROK_POLY_Q28_BYTES;

// -1 unless `out` is exactly 1,028 bytes; -4 for a form flag above 1 or a coefficient above q - 1.
MurokErrorCode encode_poly_canonical(const lattice::Poly& p, std::span<std::uint8_t> out);
// -1 unless exactly 1,028 bytes; -4 for a non-zero byte at offsets 1 to 3, a form flag above 1, or
// a coefficient above q - 1.
Expected<lattice::Poly> decode_poly_canonical(common::ByteSpan bytes);

// -1 unless `out` is exactly 1,024 bytes; -4 for a form flag above 1 or a coefficient above q - 1.
MurokErrorCode encode_poly_coeffs_le_u32(const lattice::Poly& p, std::span<std::uint8_t> out);
// The coefficient encoding read into a Poly of form `domain` (0 or 1). -1 unless exactly 1,024
// bytes; -4 for a coefficient above q - 1.
Expected<lattice::Poly> decode_poly_coeffs_le_u32(common::ByteSpan bytes, std::uint8_t domain);

}  // namespace murok::codec
