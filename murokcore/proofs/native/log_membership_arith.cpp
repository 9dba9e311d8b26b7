#include "murokcore/proofs/native/log_membership_arith.h"

#include "common/secret.h"
#include "murokcore/lattice/hash_framing.h"

namespace murok::proofs::native {
namespace {

constexpr std::string_view kSmallMaskLabel = "Murok-Native-v3-LogMembership-SmallMask";
static_assert(kSmallMaskLabel.size() == 39);

using lattice::kQ;

// The bound checks shared by the Poly and PolyVec forms, after the parameter check: 0 or -2.
MurokErrorCode check_coefficients(const Poly& p, std::uint64_t bound) {
  for (std::uint64_t v : p.coeffs)
    if (centred_magnitude(v) >= bound) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

std::uint64_t response_bound(const MembershipBoundParams& params) { return std::uint64_t{params.gamma} - params.beta; }

}  // namespace

std::uint64_t centred_magnitude(std::uint64_t v) {
  // kHalfQ - v wraps (top bit set) exactly when v is above (q - 1) / 2.
  const std::uint64_t upper = lattice::mask_from_top_bit(kHalfQ - v);
  return (v & ~upper) | ((kQ - v) & upper);
}

MurokErrorCode check_poly_bound(const Poly& p, const MembershipBoundParams& params) {
  if (params.beta >= params.gamma) return MUROK_MP_ERR_INVALID_PROOF;
  if (!lattice::is_valid_coeff_operand(p)) return MUROK_MP_ERR_DOMAIN;
  return check_coefficients(p, response_bound(params));
}

MurokErrorCode check_polyvec_bound(const PolyVec<2>& v, const MembershipBoundParams& params) {
  if (params.beta >= params.gamma) return MUROK_MP_ERR_INVALID_PROOF;
  if (!lattice::validate_polyvec_coeff_domain(v)) return MUROK_MP_ERR_DOMAIN;
  for (const Poly& p : v.polys)
    if (const MurokErrorCode rc = check_coefficients(p, response_bound(params)); rc != MUROK_OK) return rc;
  return MUROK_OK;
}

Poly sample_v3_small_poly(SeedView seed, std::uint16_t attempt, std::uint64_t tag) {
  primitives::Blake3 hasher;
  hasher.update(common::as_bytes(kSmallMaskLabel)).update(seed);
  lattice::absorb_u16(hasher, attempt);
  lattice::absorb_u64(hasher, tag);
  std::uint8_t bytes[lattice::kN];
  common::ZeroOnExit wipe(bytes);
  hasher.finalize(bytes);
  Poly p;
  // (b mod 65) - 32 + q lies in [q - 32, q + 32]: one conditional subtraction reduces it.
  for (std::size_t i = 0; i < lattice::kN; ++i) p.coeffs[i] = lattice::csub_q(bytes[i] % 65u + kQ - 32);
  return p;
}

}  // namespace murok::proofs::native
