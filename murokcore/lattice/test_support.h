#pragma once
// Test support: deterministic random polynomials and small constructors.

#include <array>
#include <cstdint>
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

// The deterministic test data stream that scripts/murok_reference.py renders too, so that known
// answers computed there apply to values generated here: splitmix64 over a 64-bit state.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // K coefficient-domain polynomials with coefficients next() mod q, member by member.
  template <std::size_t K>
  PolyVec<K> polyvec() {
    PolyVec<K> v;
    for (Poly& p : v.polys)
      for (auto& c : p.coeffs) c = next() % kQ;
    return v;
  }
  // Four next() values as little-endian bytes.
  std::array<std::uint8_t, 32> digest() {
    std::array<std::uint8_t, 32> d;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t v = next();
      for (std::size_t b = 0; b < 8; ++b) d[8 * i + b] = std::uint8_t(v >> (8 * b));
    }
    return d;
  }

 private:
  std::uint64_t state_;
};

// The monomial c * X^i.
inline Poly monomial(std::size_t i, std::uint64_t c = 1) {
  Poly p;
  p.coeffs[i] = c;
  return p;
}

}  // namespace murok::lattice::testing
