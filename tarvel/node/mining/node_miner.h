#pragma once
// In-node mining set-up: from the node's mining options to a running miner loop, or none.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "common/duration.h"
#include "tarvel/node/mining/miner.h"

namespace tarvel::mining {

// The node's mining options, as the operator gave them.
struct NodeMinerOptions {
  bool mine = false;
  std::string datadir;
  std::string mine_address, mine_msg;
  common::Duration mine_every{};
  std::string pool_config;
  bool require_peers_for_mining = false, mine_sync_safe = false;
  std::int64_t mine_sync_max_lag = 0;
  common::Duration mine_startup_jitter{}, mine_tick_jitter{}, mine_min_tip_age{};
};

// Without -mine: none. Otherwise resolves the payout address (-mine-address, else the pool
// ledger's primary coinbase address when -pool-config is set), checks it, prints the "[Mine]
// enabled ..." line on `out` and starts the loop; a missing or refused address is reported on
// `err` and gives none. The interval is -mine-every, or the target spacing when that is not above 0.
// REQUIRES: what `parts` references outlives the returned loop.
std::unique_ptr<MinerLoop> start_node_miner(const NodeMinerOptions& options, MinerLoop::Parts parts,
                                            const params::EnvLookup& env, std::ostream& out, std::ostream& err);

}  // namespace tarvel::mining
