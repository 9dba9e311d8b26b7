#pragma once
// Test support: the transparent one-hot check of 64 selector polynomials, which reveals which
// selector is set and so never runs on secrets.

#include <algorithm>
#include <span>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/native/one_hot_checks.h"
#include "murokcore/proofs/native/range_poly_checks.h"

namespace murok::proofs::native::testing {

// In order: 64 selectors (-1); each selector coefficient-domain and reduced (-4) and either the
// zero polynomial or the constant 1 (-2), checked selector by selector; then exactly one constant 1
// (-2).
[[nodiscard]] inline MurokErrorCode verify_transparent_one_hot_for_tests_only(
    std::span<const lattice::Poly> selectors) {
  if (selectors.size() != kOneHotSelectorCount) return MUROK_MP_ERR_INVALID_ARG;
  for (const lattice::Poly& selector : selectors) {
    if (!lattice::is_valid_coeff_operand(selector)) return MUROK_MP_ERR_DOMAIN;
    if (!poly_is_zero(selector) && !poly_is_one_constant(selector)) return MUROK_MP_ERR_INVALID_PROOF;
  }
  return std::ranges::count_if(selectors, poly_is_one_constant) == 1 ? MUROK_OK : MUROK_MP_ERR_INVALID_PROOF;
}

}  // namespace murok::proofs::native::testing
