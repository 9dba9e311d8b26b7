#pragma once
// The number a node shows as its waiting transactions (status line, dashboard).

#include <cstdint>

#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/mempool/transparent_mempool.h"

namespace tarvel::mempool {

// The transactions waiting in both pools: the pool of ring transfers, which holds every private
// transfer, and the transparent pool. Takes each pool's lock in turn.
inline std::uint64_t waiting_tx_count(const Mempool& transparent, const MempoolV21& ring) {
  return transparent.stats().txs + ring.info().txs;
}

}  // namespace tarvel::mempool
