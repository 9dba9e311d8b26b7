/*
 * Wraps the untyped polynomial routines: an operation that returns a polynomial unwraps its
 * operand, calls the raw routine and lets try_from_poly check the result before it gets a type
 * again.
 */
#include "murokcore/lattice/typed_poly.h"

#include "murokcore/lattice/ntt.h"

namespace murok::lattice {

Expected<NttPoly> ntt_forward(CoeffPoly p) {
  // The transform works in place, so it runs on a copy.
  Poly value = p.poly();
  if (ntt(value) != MUROK_OK) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return NttPoly::try_from_poly(value);
}

Expected<CoeffPoly> invntt(NttPoly p) {
  Poly value = p.poly();
  // The Poly argument selects the untyped in-place overload, not this function.
  if (invntt(value) != MUROK_OK) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return CoeffPoly::try_from_poly(value);
}

Expected<NttPoly> pointwise_mul(const NttPoly& a, const NttPoly& b) {
  const Expected<Poly> product = poly_ntt_slot_product_checked(a.poly(), b.poly());
  if (!product) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return NttPoly::try_from_poly(*product);
}

common::Bytes to_canonical_bytes(const CoeffPoly& p) { return to_bytes(p.poly()); }

Expected<CoeffPoly> from_canonical_bytes(common::ByteSpan bytes) {
  const Expected<Poly> p = poly_from_canonical_bytes(bytes);
  // The reader's own code is passed on, so a wrong length stays distinct from a domain error.
  if (!p) return std::unexpected(p.error());
  return CoeffPoly::try_from_poly(*p);
}

}  // namespace murok::lattice
