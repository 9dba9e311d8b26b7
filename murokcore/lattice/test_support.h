#pragma once
// Test support: deterministic random polynomials and small constructors.

#include <random>

#include "murokcore/lattice/core.h"

namespace murok::lattice::testing {

inline Poly random_poly(std::mt19937_64& rng, std::uint8_t domain = kCoeffDomain) {
  std::uniform_int_distribution<std::uint64_t> coeff(0, kQMinus1);
  Poly p;
  for (auto& c : p.coeffs) c = coeff(rng);
  p.domain = domain;
  return p;
}

// The monomial c * X^i.
inline Poly monomial(std::size_t i, std::uint64_t c = 1) {
  Poly p;
  p.coeffs[i] = c;
  return p;
}

}  // namespace murok::lattice::testing
