#pragma once
// The money rules of the parameter set: what a block may mint and the largest value an output
// may carry.

#include <cstdint>

#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::utxo {

// InitialSubsidy halved every HalvingInterval blocks: InitialSubsidy >> (height / interval), 0 from
// the 64th halving on. 0 for a negative height or a negative InitialSubsidy; InitialSubsidy at every
// height when HalvingInterval <= 0.
std::int64_t block_subsidy(const params::ChainParams& params, std::int64_t height);

// InitialSubsidy x 2 x HalvingInterval in 64-bit two's-complement arithmetic (2,100,000,000,000,000
// with the production values); 0 when InitialSubsidy is negative or the product comes out
// negative; 2,100,000,000,000,000 when HalvingInterval <= 0.
std::int64_t value_ceiling(const params::ChainParams& params);

}  // namespace tarvel::utxo
