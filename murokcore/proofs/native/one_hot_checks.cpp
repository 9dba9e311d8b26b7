/*
 * Checks that a set of selector polynomials adds up to the sum of two given ones, and hashes a
 * challenge together with its parameters. Both validate their polynomials before using them.
 */
#include "murokcore/proofs/native/one_hot_checks.h"

#include <algorithm>

#include "murokcore/proofs/native/range_poly_checks.h"

namespace murok::proofs::native {

using lattice::is_valid_coeff_operand;
using lattice::Poly;

MurokErrorCode verify_one_hot_sum_candidate(std::span<const Poly> selectors, const Poly& a, const Poly& b) {
  if (selectors.size() != kOneHotSelectorCount) return MUROK_MP_ERR_INVALID_ARG;
  if (!is_valid_coeff_operand(a) || !is_valid_coeff_operand(b)) return MUROK_MP_ERR_DOMAIN;
  Poly sum;
  for (const Poly& selector : selectors) {
    if (!is_valid_coeff_operand(selector)) return MUROK_MP_ERR_DOMAIN;
    lattice::poly_add_assign(sum, selector);
  }
  // All operands are known to be valid here, so poly_add cannot fall back to its zero polynomial
  // and match a zero sum by accident.
  return sum == poly_add(a, b) ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

Expected<Digest> one_shot_challenge_digest_v19(const Poly& c, std::uint32_t bound, std::uint16_t attempts,
                                               common::ByteSpan bytes) {
  if (!is_valid_coeff_operand(c)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  // The integers have fixed widths and the bytes carry their length, so no two inputs share one
  // framing.
  return DigestBuilder("Murok-V19-OneShot-ChallengeDigest-v1")
      .u32(1)
      .u32(bound)
      .u16(attempts)
      .prefixed(bytes)
      .raw(lattice::image_array(c))
      .finalize();
}

}  // namespace murok::proofs::native
