#pragma once
// Tests only: a chain mined ahead of time into a data directory, for tests that then run real nodes
// on it.
//
// Why: the difficulty of a block is scheduled from its parent, and a block less than one target
// spacing after its parent is about four times harder than the parent. Blocks mined back to back
// would climb out of reach within a handful; blocks whose times lie exactly one spacing apart stay
// at the easiest target. So the chain is mined with times chosen here, ending at least one spacing
// before `now`, which lets a live miner's first block (at `now`) start from the easiest target too.
// The blocks are mined by the project's own mining code (draft, nonce search, store with the ring
// payload), each paying its coinbase mint to one ring address; the program itself gains nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timestamp.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::cli::testing {

struct PremineRequest {
  std::filesystem::path datadir;  // created when missing; genesis is stored when it has none
  std::string ring_address;       // every block's coinbase mint pays this address
  int count = 0;                  // blocks above the current head, >= 1
  common::Time now;               // the clock of the nodes that will load the chain
};

struct PreminedBlock {
  std::int64_t height = 0;
  hash::Hash hash{};
  std::uint32_t time = 0;
  std::uint32_t bits = 0;
};

// Mines `count` blocks on the head of the data directory's store (the default back end, so `tarvel
// node -datadir` opens it) with times one target spacing apart, the last one spacing before `now`.
// Errors: "premine count must be >= 1", "premine: first block time <t> is not after the head's
// median time past <m>" (the head is too recent for the schedule), the store's, the genesis step's
// and the miner's errors unchanged.
[[nodiscard]] common::Result<std::vector<PreminedBlock>> premine(const PremineRequest& request);

}  // namespace tarvel::cli::testing
