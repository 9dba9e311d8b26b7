#pragma once
// In-node mining set-up: from the node command's options to a running miner loop, or none.

#include <memory>
#include <ostream>

#include "tarvel/cli/miner.h"
#include "tarvel/cli/node_options.h"

namespace tarvel::cli {

// Without -mine: none. Otherwise resolves the payout address (-mine-address, else the pool
// ledger's primary coinbase address when -pool-config is set), checks it, prints the "[Mine]
// enabled ..." line on `out` and starts the loop; a missing or refused address is reported on
// `err` and gives none. The interval is -mine-every, or the target spacing when that is not above 0.
// REQUIRES: what `parts` references outlives the returned loop.
std::unique_ptr<MinerLoop> start_node_miner(const NodeOptions& options, MinerLoop::Parts parts,
                                            const params::EnvLookup& env, std::ostream& out, std::ostream& err);

}  // namespace tarvel::cli
