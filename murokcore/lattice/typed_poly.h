#pragma once
// Polynomials whose domain is part of their type: a TypedPoly<CoefficientDomain> can only hold a
// valid coefficient-domain Poly (domain 0, every coefficient at most q - 1) and a
// TypedPoly<NttDomain> only a valid NTT-domain one (domain 1, reduced), so a value in one domain
// cannot be passed where the other is expected. Every way of obtaining a TypedPoly establishes its
// invariant (try_from_poly is the only constructor from outside), and every operation re-checks
// its operands and passes its result through try_from_poly, answering MUROK_MP_ERR_DOMAIN (-4)
// should an invariant ever be found broken.
// Plain values; pure functions; thread-safe. Not constant time (the checks branch on the data).

#include <cstdint>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::lattice {

struct CoefficientDomain {
  static constexpr std::uint8_t kFlag = kCoeffDomain;
};
struct NttDomain {
  static constexpr std::uint8_t kFlag = kNttDomain;
};

template <typename Domain>
class TypedPoly {
 public:
  // The typed value, or -4 unless p is valid in Domain.
  static Expected<TypedPoly> try_from_poly(const Poly& p) {
    if (p.domain != Domain::kFlag || !coeffs_reduced(p)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
    return TypedPoly(p);
  }

  const Poly& poly() const { return poly_; }

  friend bool operator==(const TypedPoly&, const TypedPoly&) = default;

 private:
  explicit TypedPoly(const Poly& p) : poly_(p) {}

  Poly poly_;
};

using CoeffPoly = TypedPoly<CoefficientDomain>;
using NttPoly = TypedPoly<NttDomain>;

// The forward negacyclic transform (ntt.h).
Expected<NttPoly> ntt_forward(CoeffPoly p);
// The inverse transform.
Expected<CoeffPoly> invntt(NttPoly p);
// Slot-wise product a[k] * b[k] mod q.
Expected<NttPoly> pointwise_mul(const NttPoly& a, const NttPoly& b);

// The 2049-byte raw image (core.h).
common::Bytes to_canonical_bytes(const CoeffPoly& p);
// Reads a raw image as poly_from_canonical_bytes does (-1 unless 2049 bytes, -4 for a domain
// byte above 1 or an unreduced coefficient) and also refuses a domain byte of 1 with -4.
Expected<CoeffPoly> from_canonical_bytes(common::ByteSpan bytes);

}  // namespace murok::lattice
