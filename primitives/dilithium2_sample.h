#pragma once
// The Dilithium2 samplers: each expands a seed with SHAKE into polynomials of one distribution.

#include <array>
#include <cstdint>
#include <span>

#include "primitives/dilithium2_pack.h"

namespace primitives::dilithium2::detail {

using CrhSeed = std::array<std::uint8_t, kCrhBytes>;

// A = ExpandA(rho): entry (i, j) is uniform mod q from SHAKE128(rho ‖ j ‖ i), already in the NTT
// domain, coefficients in [0, q). Public data: rejection may branch.
void expand_matrix(Matrix& a, const Seed& rho);

// Coefficients uniform in [-eta, eta] from SHAKE256(seed ‖ nonce as 16-bit little-endian).
// Constant time apart from the number of SHAKE blocks drawn: every candidate is placed by masked
// writes, so neither the branch pattern nor the memory addresses depend on the coefficients.
void sample_eta(Poly& a, const CrhSeed& seed, std::uint16_t nonce);

// The signing mask: coefficients in (-gamma1, gamma1] from SHAKE256(seed ‖ nonce 16-bit LE).
// Reads a fixed number of bytes; constant time.
void sample_gamma1(Poly& a, const CrhSeed& seed, std::uint16_t nonce);

// The challenge c = SampleInBall(c~): tau coefficients +-1, the rest 0. Positions and signs are
// written with masked scans, so memory addresses do not reveal c; only the number of challenge
// bytes the rejection step skips is visible.
void sample_challenge(Poly& c, const Seed& c_tilde);

}  // namespace primitives::dilithium2::detail
