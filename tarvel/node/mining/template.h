#pragma once
// The Murok-native part of the next block: the transactions the native pool selects for the room
// the block still has, and what they add up to, for the miner to log the template, build the block
// and its ring payload, and size the coinbase.

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chainstate/key_image_set.h"
#include "tarvel/state/mempool/mempool_v21.h"

namespace tarvel::mining {

struct TemplateV21 {
  // As the pool selected them, highest fee rate first.
  std::vector<muroknative::MurokNativeTxV1> txs{};
  std::uint64_t total_fee = 0;     // sum of the fee fields, wrapping in 64 bits
  std::uint32_t total_weight = 0;  // sum of the full-form lengths (each saturated at 2^32-1), wrapping in 32 bits
  std::uint64_t total_cost = 0;    // sum of the pool's recorded cost totals; 0 for a transaction gone from the pool
};

// Selects within (max_weight, max_cost) and sums. A transaction that spends a key image `spent` (the
// chain's key-image set) holds is left out, as is one whose key images cannot be read: the chain
// would refuse the block. `held` is the chain lock the caller holds for the whole call, so that no
// submission or block connection changes the pool or the key images between the selection, the
// key-image look-ups and the cost look-ups; the pool is not changed. Error: "nil mempool" for a
// null pool.
common::Result<TemplateV21> build_template_v21(const chain::Chain::SharedRead& held,
                                               const chainstate::KeyImageSet& spent, const mempool::MempoolV21* pool,
                                               std::uint32_t max_weight, std::uint64_t max_cost);

}  // namespace tarvel::mining
