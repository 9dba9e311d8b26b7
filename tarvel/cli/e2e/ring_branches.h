#pragma once
// Tests only: ring transfers of their own on a pre-mined chain, and branches of that chain mined
// with them, for end-to-end tests of nodes that hold different branches.
//
// Threading: one test thread drives everything here.

#include <cstdint>
#include <string>
#include <vector>

#include "tarvel/cli/e2e/cluster.h"

namespace tarvel::cli::testing {

// A pre-mined chain in the run's folder `base`, and one ring transfer from each of its payers.
struct PaidBase {
  std::uint64_t height = 0;            // the chain's
  std::vector<std::string> transfers;  // raw hex, in the order of their payers
};
// Pre-mines `ring_blocks` blocks paying `miner`, dated a day back (blocks mined live a few seconds
// apart then stay at the easiest target: every block of a branch carries the same work, and the
// longer branch is the heavier), then one block for each of `payers` new wallets "p0", "p1", ...,
// each of which, synced through a node on the chain, builds a transfer of `amount` to `miner`: each
// transfer spends an input of its own. A step that fails is a test failure and leaves the result
// without transfers.
PaidBase paid_base(const RunDir& run, StepWaiter& waiter, const std::string& miner, int ring_blocks, int payers,
                   std::uint64_t amount);

// Mines each transfer (raw hex) into a block of its own on the branch in the run's folder `folder`:
// a node mining every 3 s on its own is handed one transfer at a time, and stops once the last is in
// a block. The branch's height; 0 when a step failed.
std::uint64_t mine_branch(const RunDir& run, StepWaiter& waiter, const std::string& folder,
                          const std::vector<std::string>& transfers, const std::string& miner);

// `blocks` more blocks on the chain in the run's folder `folder`, by the stand-alone miner (no
// pool); false, with a test failure, when it failed.
bool mine_empty_blocks(const RunDir& run, const std::string& folder, std::uint64_t blocks, const std::string& miner);

}  // namespace tarvel::cli::testing
