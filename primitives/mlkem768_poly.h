#pragma once
// Polynomial arithmetic for ML-KEM (FIPS 203): the ring R_q = Z_q[X]/(X^256 + 1) with q = 3329,
// its number-theoretic transform, the byte encodings with and without compression, and the two
// samplers. Everything here is constant time in the coefficient values except sample_ntt, whose
// input (the public seed rho) is public.
//
// Results are written to output parameters, which come first, so that no secret polynomial is
// left behind in a temporary.
//
// Coefficients are int16 and not kept fully reduced; each function states the range it accepts
// and the range it returns. "Montgomery factor" below is R = 2^16 mod q.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "primitives/keccak.h"

namespace primitives::mlkem768 {

inline constexpr std::size_t kN = 256;
inline constexpr std::int16_t kQ = 3329;
inline constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
inline constexpr std::size_t kCbdBytes = 128;   // 64 * eta bytes of PRF output for eta = 2

struct Poly {
  std::array<std::int16_t, kN> coeffs{};
};

// a * b * 2^-16 mod q (Montgomery multiplication). REQUIRES: |a * b| < q * 2^15.
// Returns a value in (-q, q).
std::int16_t multiply_montgomery(std::int16_t a, std::int16_t b);
// a mod q, centred. Any int16 input; returns a value in [-(q-1)/2, (q-1)/2].
std::int16_t barrett_reduce(std::int16_t a);

// Forward NTT (FIPS 203 NTT, output in bit-reversed order) in place.
// REQUIRES: |coefficient| < q. Returns coefficients in [-(q-1)/2, (q-1)/2].
void ntt(Poly& p);
// Inverse NTT in place, times the Montgomery factor R (so it undoes the R^-1 that
// multiply_ntts_accumulate leaves).
// REQUIRES: |coefficient| < 2^14. Returns |coefficient| < q.
void inverse_ntt(Poly& p);

// out = sum over i of a[i] * b[i] in the NTT domain, times R^-1.
// REQUIRES: a.size() == b.size() <= 3 (more terms could overflow the int16 sums) and
// |coefficient| <= 2^12 in a and b. `out` may be one of the inputs.
// Returns coefficients in [-(q-1)/2, (q-1)/2].
void multiply_ntts_accumulate(Poly& out, std::span<const Poly> a, std::span<const Poly> b);

// Multiplies every coefficient by R (undoes the R^-1 that multiply_ntts_accumulate leaves).
// Returns |coefficient| < q.
void to_montgomery(Poly& p);
// p += other, coefficient-wise, unreduced. REQUIRES: the sums fit in int16.
void add(Poly& p, const Poly& other);
// p -= other, coefficient-wise, unreduced. REQUIRES: the differences fit in int16.
void subtract(Poly& p, const Poly& other);

// ByteEncode_12 of the coefficients reduced into [0, q). Any int16 input.
void to_bytes(std::span<std::uint8_t, kPolyBytes> out, const Poly& p);
// ByteDecode_12: coefficients in [0, 4096), congruent mod q to the values FIPS 203 decodes.
void from_bytes(Poly& out, std::span<const std::uint8_t, kPolyBytes> in);
// True when every 12-bit value in `in` is below q (the encapsulation-key modulus check).
bool bytes_are_reduced(std::span<const std::uint8_t, kPolyBytes> in);

// Compress_D of each coefficient reduced into [0, q), packed as ByteEncode_D. Any int16 input.
// Instantiated for D = 1, 4 and 10, the widths ML-KEM-768 uses.
template <int D>
void compress(std::span<std::uint8_t, 32 * D> out, const Poly& p);
// ByteDecode_D then Decompress_D. Returns coefficients in [0, q).
template <int D>
void decompress(Poly& out, std::span<const std::uint8_t, 32 * D> in);

extern template void compress<1>(std::span<std::uint8_t, 32>, const Poly&);
extern template void compress<4>(std::span<std::uint8_t, 128>, const Poly&);
extern template void compress<10>(std::span<std::uint8_t, 320>, const Poly&);
extern template void decompress<1>(Poly&, std::span<const std::uint8_t, 32>);
extern template void decompress<4>(Poly&, std::span<const std::uint8_t, 128>);
extern template void decompress<10>(Poly&, std::span<const std::uint8_t, 320>);

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q) and 1 <= d <= 11, without a division
// instruction.
std::uint16_t compress_coefficient(std::uint16_t x, int d);
// Decompress_d(y) = round(q * y / 2^d) for y in [0, 2^d) and 1 <= d <= 11.
std::uint16_t decompress_coefficient(std::uint16_t y, int d);

// SampleNTT: rejection sampling of a uniform NTT-domain polynomial from a SHAKE128 stream that
// has absorbed rho || j || i. Returns coefficients in [0, q).
void sample_ntt(Poly& out, Shake128& xof);
// SamplePolyCBD_2 over 128 PRF bytes. Returns coefficients in [-2, 2].
void sample_cbd2(Poly& out, std::span<const std::uint8_t, kCbdBytes> bytes);

}  // namespace primitives::mlkem768
