#pragma once
// The ring R_q = Z_q[X]/(X^256 + 1), q = 167772161: the polynomial value type, fixed-size vectors
// and matrices of it, their raw byte images (the input of every digest, transcript entry and cache
// key over polynomials), and the arithmetic the commitments and proofs build on.
//
// The operations come in three families that differ, on purpose, in how they treat bad operands:
//  - validating operations (poly_add_assign, ..., schoolbook_mul) check their operands and produce
//    the zero polynomial instead of a result when one is not a valid coefficient-domain operand;
//  - constant-time canonical operations (*_ct_canonical, ct_poly_neg, polyvec_ct_eq) check nothing,
//    REQUIRE canonical coefficient-domain operands and never branch or index on coefficient values,
//    because they run on secret witnesses and blindings (their result on other input is unspecified);
//  - code-returning operations (poly_from_canonical_bytes, the sparse challenges) report
//    MUROK_MP_ERR_INVALID_ARG or MUROK_MP_ERR_DOMAIN.
// Everything is a pure function over caller-owned values, safe on any number of threads.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/modq.h"

namespace murok::lattice {

inline constexpr std::uint8_t kCoeffDomain = 0;
inline constexpr std::uint8_t kNttDomain = 1;
inline constexpr std::size_t kPolyImageSize = kN * 8 + 1;  // 2049

// 256 coefficients and a domain flag. In the coefficient domain coeffs[i] is the coefficient of
// X^i; in the NTT domain coeffs[k] is slot k. Canonical means domain is 0 or 1 and every
// coefficient is at most q - 1. A defaulted Poly is the zero polynomial (domain 0).
struct Poly {
  std::array<std::uint64_t, kN> coeffs{};
  std::uint8_t domain = kCoeffDomain;

  // Overwrites every coefficient and the domain with zero by stores that are never elided.
  void zeroize();

  friend bool operator==(const Poly&, const Poly&) = default;
};

// K polynomials held inline (K = 2 for linking and membership, 5 for commitments, 6 for witnesses).
template <std::size_t K>
struct PolyVec {
  std::array<Poly, K> polys{};

  static constexpr std::size_t size() { return K; }
  Poly& operator[](std::size_t i) { return polys[i]; }
  const Poly& operator[](std::size_t i) const { return polys[i]; }
  void zeroize() {
    for (Poly& p : polys) p.zeroize();
  }
  friend bool operator==(const PolyVec&, const PolyVec&) = default;
};

// R rows of C columns, row-major (5x6 amount matrix, 2x2 linking matrix).
template <std::size_t R, std::size_t C>
struct PolyMat {
  std::array<PolyVec<C>, R> rows{};

  Poly& at(std::size_t r, std::size_t c) { return rows[r][c]; }
  const Poly& at(std::size_t r, std::size_t c) const { return rows[r][c]; }
  PolyVec<C>& operator[](std::size_t r) { return rows[r]; }
  const PolyVec<C>& operator[](std::size_t r) const { return rows[r]; }
  friend bool operator==(const PolyMat&, const PolyMat&) = default;
};

// True when every coefficient is at most q - 1.
bool coeffs_reduced(const Poly& p);
// Domain 0 or 1 and reduced.
bool is_canonical(const Poly& p);
// Domain 0 and reduced: what the validating operations accept.
bool is_valid_coeff_operand(const Poly& p);

// ---- raw images ----------------------------------------------------------------------------

// Appends the 2049-byte image of p (coefficients as u64 LE, then the domain byte), exactly as
// stored: nothing is reduced or checked.
void append_image(const Poly& p, common::Bytes& out);
// Writes the same 2049 bytes to out.
void write_image(const Poly& p, std::uint8_t* out);

// The image of p read in place: the coefficients are stored as their little-endian image and the
// domain byte follows them, so the first 2049 bytes of the value are its image. Hashing a
// polynomial through this view copies nothing.
inline common::ByteSpan image_view(const Poly& p) {
  static_assert(std::endian::native == std::endian::little && offsetof(Poly, domain) == kN * 8);
  return {reinterpret_cast<const std::uint8_t*>(&p), kPolyImageSize};
}

// Images as fixed-size values, for hashing without a heap allocation.
inline std::array<std::uint8_t, kPolyImageSize> image_array(const Poly& p) {
  std::array<std::uint8_t, kPolyImageSize> image;
  write_image(p, image.data());
  return image;
}
template <std::size_t K>
std::array<std::uint8_t, K * kPolyImageSize> image_array(const PolyVec<K>& v) {
  std::array<std::uint8_t, K * kPolyImageSize> image;
  for (std::size_t i = 0; i < K; ++i) write_image(v[i], image.data() + i * kPolyImageSize);
  return image;
}

common::Bytes to_bytes(const Poly& p);
template <std::size_t K>
common::Bytes to_bytes(const PolyVec<K>& v) {
  common::Bytes out;
  out.reserve(K * kPolyImageSize);
  for (const Poly& p : v.polys) append_image(p, out);
  return out;
}
template <std::size_t R, std::size_t C>
common::Bytes to_bytes(const PolyMat<R, C>& m) {
  common::Bytes out;
  out.reserve(R * C * kPolyImageSize);
  for (const auto& row : m.rows)
    for (const Poly& p : row.polys) append_image(p, out);
  return out;
}

// Reads a 2049-byte image. -1 unless exactly 2049 bytes; -4 for a domain byte other than 0 or 1 or
// a coefficient above q - 1. The result keeps the domain given.
Expected<Poly> poly_from_canonical_bytes(common::ByteSpan bytes);

// ---- validating arithmetic (bad operand: zero polynomial in place of the result) --------------

// a <- a + b mod q. a is inspected before b; if either is not a valid coefficient-domain operand,
// a becomes the zero polynomial (all coefficients and the domain).
void poly_add_assign(Poly& a, const Poly& b);
// a <- a - b mod q, with the same rule.
void poly_sub_assign(Poly& a, const Poly& b);
// a <- a * s mod q (s reduced mod q first); the domain is kept, so NTT-domain values scale too.
// When a is not canonical it becomes the zero polynomial with domain 0.
void poly_scalar_mul_assign(Poly& a, std::uint64_t s);
// Negacyclic product with domain 0; the zero polynomial unless both are valid coefficient-domain
// operands.
Poly schoolbook_mul(const Poly& a, const Poly& b);

// Member-wise poly_add_assign / poly_sub_assign: only a failing member of a becomes zero.
template <std::size_t K>
void polyvec_add_assign(PolyVec<K>& a, const PolyVec<K>& b) {
  for (std::size_t i = 0; i < K; ++i) poly_add_assign(a[i], b[i]);
}
template <std::size_t K>
void polyvec_sub_assign(PolyVec<K>& a, const PolyVec<K>& b) {
  for (std::size_t i = 0; i < K; ++i) poly_sub_assign(a[i], b[i]);
}
// v scaled by x mod q member by member (poly_scalar_mul_assign): domains are kept, and a member that
// is not canonical comes back as the zero polynomial with domain 0. Any x is accepted (reduced first).
template <std::size_t K>
PolyVec<K> scalar_mul_polyvec(PolyVec<K> v, std::uint64_t x) {
  for (Poly& p : v.polys) poly_scalar_mul_assign(p, x);
  return v;
}
// a + x * b in one pass over the coefficients, without the scaled copy; the result is that of
// poly_add_assign(a, b scaled by poly_scalar_mul_assign): a that is not a reduced coefficient-domain
// polynomial becomes zero, b that is not canonical adds nothing, b in the NTT domain zeroes a.
void poly_mul_add_assign(Poly& a, const Poly& b, std::uint64_t x);
// polyvec_add_assign(a, scalar_mul_polyvec(b, x)), member by member through poly_mul_add_assign.
template <std::size_t K>
void polyvec_mul_add_assign(PolyVec<K>& a, const PolyVec<K>& b, std::uint64_t x) {
  for (std::size_t i = 0; i < K; ++i) poly_mul_add_assign(a[i], b[i], x);
}

// ---- constant-time canonical arithmetic (REQUIRES canonical coefficient-domain operands) --------

// Negacyclic product with 128-bit accumulators, each slot reduced once; domain 0.
Poly schoolbook_mul_ct_canonical(const Poly& a, const Poly& b);
// out[i] = sum_j A[i][j] * v[j]; every output domain 0.
PolyVec<5> poly_mat_vec_mul_schoolbook_ct_canonical(const PolyMat<5, 6>& a, const PolyVec<6>& v);
// a <- a + b and a <- a - b coefficient-wise mod q; the domain bytes of a are left as they are.
void poly_add_assign_ct_canonical(Poly& a, const Poly& b);
// a + x * b, x reduced first: the fused step of linear combinations whose operands were validated
// once, as a whole vector.
void poly_mul_add_assign_ct_canonical(Poly& a, const Poly& b, std::uint64_t x);
template <std::size_t K>
void polyvec_mul_add_assign_ct_canonical(PolyVec<K>& a, const PolyVec<K>& b, std::uint64_t x) {
  for (std::size_t i = 0; i < K; ++i) poly_mul_add_assign_ct_canonical(a[i], b[i], x);
}
void poly_sub_assign_ct_canonical(Poly& a, const Poly& b);
template <std::size_t K>
void polyvec_add_assign_ct_canonical(PolyVec<K>& a, const PolyVec<K>& b) {
  for (std::size_t i = 0; i < K; ++i) poly_add_assign_ct_canonical(a[i], b[i]);
}
template <std::size_t K>
void polyvec_sub_assign_ct_canonical(PolyVec<K>& a, const PolyVec<K>& b) {
  for (std::size_t i = 0; i < K; ++i) poly_sub_assign_ct_canonical(a[i], b[i]);
}
// -a: 0 stays 0, c becomes q - c; the domain byte is copied.
Poly ct_poly_neg(const Poly& a);

// OR of all coefficient and domain differences of one polynomial (0 when equal), no early exit.
std::uint64_t poly_ct_diff(const Poly& a, const Poly& b);
// True when every coefficient and domain byte is equal; decided once over the whole vector.
template <std::size_t K>
bool polyvec_ct_eq(const PolyVec<K>& a, const PolyVec<K>& b) {
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < K; ++i) diff |= poly_ct_diff(a[i], b[i]);
  return ct::mask_if_nonzero(diff) == 0;
}

// ---- sparse +-1 challenges (public data: not constant time) ----------------------------------

// Positions of the +1 and -1 coefficients of a challenge. Built ascending by
// sparse_challenge_from_poly; the product accepts any order and applies repeats repeatedly.
struct SparseChallenge {
  std::vector<std::uint32_t> plus_positions;
  std::vector<std::uint32_t> minus_positions;
  friend bool operator==(const SparseChallenge&, const SparseChallenge&) = default;
};

// -4 unless c is a valid coefficient-domain operand whose coefficients are all 0, 1 or q - 1.
Expected<SparseChallenge> sparse_challenge_from_poly(const Poly& c);
// a * ch in R_q, domain 0. -4 unless a is a valid coefficient-domain operand and every position
// is at most 255.
Expected<Poly> poly_mul_sparse_challenge_negacyclic(const Poly& a, const SparseChallenge& ch);
// sparse_challenge_from_poly(c) (its code passes through), then the product above.
Expected<Poly> poly_mul_sparse_poly_negacyclic(const Poly& a, const Poly& c);

// True when every member is a valid coefficient-domain operand. All members are inspected.
template <std::size_t K>
bool validate_polyvec_coeff_domain(const PolyVec<K>& v) {
  bool ok = true;
  for (const Poly& p : v.polys) ok &= is_valid_coeff_operand(p);
  return ok;
}

}  // namespace murok::lattice
