// One polynomial between its C record and its canonical bytes, the reduction check and the rank-2
// LWE relation check. Records are copied into the library's own type before any arithmetic.
#include <algorithm>
#include <span>

#include "murokcore/codec/poly_encoding.h"
#include "murokcore/ffi/conventions.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/lattice/lwe_relation.h"

namespace {

using murok::MurokErrorCode;
using murok::lattice::Poly;
using murok::lattice::PolyMat;
using murok::lattice::PolyVec;

static_assert(sizeof(MurokPoly::coeffs) == sizeof(Poly::coeffs));

Poly from_record(const MurokPoly& record) {
  Poly p;
  std::copy(std::begin(record.coeffs), std::end(record.coeffs), p.coeffs.begin());
  p.domain = record.form;
  return p;
}

void to_record(const Poly& p, MurokPoly& record) {
  std::copy(p.coeffs.begin(), p.coeffs.end(), std::begin(record.coeffs));
  record.form = p.domain;
}

// `K` records from `first` on, as a vector.
template <std::size_t K>
PolyVec<K> from_records(const MurokPoly* first) {
  PolyVec<K> v;
  for (std::size_t i = 0; i < K; ++i) v[i] = from_record(first[i]);
  return v;
}

// The length rule of the canonical byte area: -1 for a null area, length 0 or a wrapping range,
// -5 above the encoding's size, -1 for any other length below it.
MurokErrorCode canonical_area_status(const std::uint8_t* bytes, std::uint64_t len) {
  if (bytes == nullptr || len == 0) return MUROK_MP_ERR_INVALID_ARG;
  if (len > MUROK_POLY_CANONICAL_BYTES) return MUROK_MP_ERR_LIMIT_EXCEEDED;
  if (!murok::ffi::buffer_shape_ok(bytes, len) || len != MUROK_POLY_CANONICAL_BYTES) return MUROK_MP_ERR_INVALID_ARG;
  return MUROK_OK;
}

}  // namespace

extern "C" {

MUROK_EXPORT std::int32_t murok_poly_from_canonical_bytes(const std::uint8_t* bytes, std::uint64_t len,
                                                          MurokPoly* out) {
  if (out == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  if (MurokErrorCode rc = canonical_area_status(bytes, len); rc != MUROK_OK) return rc;
  auto poly = murok::codec::decode_poly_canonical(common::ByteSpan(bytes, MUROK_POLY_CANONICAL_BYTES));
  if (!poly) return poly.error();
  to_record(*poly, *out);
  return MUROK_OK;
}

MUROK_EXPORT std::int32_t murok_poly_to_canonical_bytes(const MurokPoly* poly, std::uint8_t* out,
                                                        std::uint64_t out_len) {
  if (poly == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  if (MurokErrorCode rc = canonical_area_status(out, out_len); rc != MUROK_OK) return rc;
  return murok::codec::encode_poly_canonical(from_record(*poly), std::span(out, MUROK_POLY_CANONICAL_BYTES));
}

MUROK_EXPORT std::int32_t murok_lattice_poly_mod_reduced_check(const MurokPoly* poly) {
  if (poly == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  return murok::lattice::is_valid_coeff_operand(from_record(*poly)) ? MUROK_OK : MUROK_MP_ERR_DOMAIN;
}

MUROK_EXPORT std::int32_t murok_lattice_verify_lwe_relation(const MurokPoly* b, const MurokPoly* a,
                                                            const MurokPoly* s, const MurokPoly* e) {
  if (b == nullptr || a == nullptr || s == nullptr || e == nullptr) return MUROK_MP_ERR_INVALID_ARG;
  PolyMat<2, 2> matrix;
  matrix[0] = from_records<2>(a);
  matrix[1] = from_records<2>(a + 2);
  PolyVec<2> secret = from_records<2>(s);
  PolyVec<2> error = from_records<2>(e);
  const MurokErrorCode rc = murok::lattice::verify_lwe_relation(from_records<2>(b), matrix, secret, error);
  secret.zeroize();
  error.zeroize();
  return rc;
}

}  // extern "C"
