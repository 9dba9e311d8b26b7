#pragma once
// The five verification-policy overrides that the node and gateway commands take as options
// (-verifybudgetmax, -verifybudgetrefill, -ringquotapct, -ringcostbase, -ringcostunit).

#include <cstdint>

#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::cli {

struct PolicyOverrides {
  std::uint64_t verify_budget_max = 0;
  std::uint64_t verify_budget_refill = 0;
  std::uint64_t ring_quota_pct = 0;  // 0..100
  std::uint64_t ring_cost_base = 0;  // the low 32 bits are used
  std::uint64_t ring_cost_unit = 0;  // the low 32 bits are used
};

// Sets every override that is not 0 in `params`, with its override flag. Error, before anything is
// changed: "ringquotapct must be in 0..100".
common::Status apply_policy_overrides(const PolicyOverrides& overrides, params::ChainParams& params);

}  // namespace tarvel::cli
