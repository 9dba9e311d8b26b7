// The 2049-byte polynomial image (domain byte, then 256 little-endian u64 coefficients): an accepted
// image writes back to exactly itself, and the coefficient-domain reader accepts exactly the
// accepted images of domain 0, with the same polynomial.

#include "fuzz/fuzz.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/typed_poly.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murok::lattice;
  const common::ByteSpan bytes(data, size);
  const auto poly = poly_from_canonical_bytes(bytes);
  const auto coefficient_poly = from_canonical_bytes(bytes);
  FUZZ_CHECK(coefficient_poly.has_value() == (poly.has_value() && poly->domain == kCoeffDomain));
  if (!poly) return 0;
  FUZZ_CHECK(to_bytes(*poly) == common::Bytes(bytes.begin(), bytes.end()));
  if (coefficient_poly) {
    FUZZ_CHECK(coefficient_poly->poly() == *poly);
    FUZZ_CHECK(to_canonical_bytes(*coefficient_poly) == to_bytes(*poly));
  }
  return 0;
}
