/*
 * Copies the policy options that were given into the chain parameters and flags each as
 * overridden; 0 means "not given", so an option cannot set a value to 0.
 */
#include "tarvel/cli/policy_overrides.h"

namespace tarvel::cli {

common::Status apply_policy_overrides(const PolicyOverrides& o, params::ChainParams& params) {
  // Checked before the first assignment, so a refused quota leaves `params` untouched: 100 passes,
  // 101 fails.
  if (o.ring_quota_pct > 100) return common::fail("ringquotapct must be in 0..100");
  if (o.verify_budget_max != 0) {
    params.verify_budget_max = o.verify_budget_max;
    params.verify_budget_max_overridden = true;
  }
  if (o.verify_budget_refill != 0) {
    params.verify_budget_refill_per_s = o.verify_budget_refill;
    params.verify_budget_refill_overridden = true;
  }
  if (o.ring_quota_pct != 0) {
    params.ring_quota_pct = static_cast<std::uint32_t>(o.ring_quota_pct);
    params.ring_quota_pct_overridden = true;
  }
  if (o.ring_cost_base != 0) {
    // The cast keeps the low 32 bits: 4294967297 (2^32 + 1) is stored as 1.
    params.ring_verify_cost_base = static_cast<std::uint32_t>(o.ring_cost_base);
    params.ring_cost_base_overridden = true;
  }
  if (o.ring_cost_unit != 0) {
    params.ring_verify_cost_per_member = static_cast<std::uint32_t>(o.ring_cost_unit);
    params.ring_cost_unit_overridden = true;
  }
  return {};
}

}  // namespace tarvel::cli
