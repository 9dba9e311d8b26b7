/*
 * Derives a block's subsidy and the output value limit from the chain parameters by integer
 * arithmetic alone.
 */
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::utxo {

std::int64_t block_subsidy(const params::ChainParams& params, std::int64_t height) {
  if (height < 0 || params.initial_subsidy < 0) return 0;
  if (params.halving_interval <= 0) return params.initial_subsidy;
  const std::int64_t halvings = height / params.halving_interval;
  // Shifting a 64-bit value by 64 or more is undefined, so this has to come before the shift.
  if (halvings >= 64) return 0;
  return params.initial_subsidy >> halvings;
}

std::int64_t value_ceiling(const params::ChainParams& params) {
  constexpr std::int64_t kDefaultCeiling = 2'100'000'000'000'000;
  if (params.initial_subsidy < 0) return 0;
  if (params.halving_interval <= 0) return kDefaultCeiling;
  // Unsigned arithmetic wraps as two's complement does, without the undefined behaviour.
  const auto product = std::int64_t(std::uint64_t(params.initial_subsidy) * 2u * std::uint64_t(params.halving_interval));
  // A subsidy of 2^62 with interval 1 gives 2^63, which reads as negative and becomes 0.
  return product < 0 ? 0 : product;
}

}  // namespace tarvel::utxo
