#pragma once
// The "mine" command: mines blocks on a data directory that no node holds, each paying its reward
// to a ring address through the coinbase mint.

#include <span>
#include <string>

#include "tarvel/cli/command.h"
#include "tarvel/node/mining/miner.h"

namespace tarvel::cli {

// Exit status: 0 after the blocks are mined; 2 for option errors and -n below 1 ("-n must be > 0");
// 1 when the store does not open (the lock notice or "openChain error: ..." on standard output),
// when it has no head ("chain db has no head (genesis not initialized). run: tarvel init ..." on
// standard output), and for every other failure (its text on the error stream).
int cmd_mine(std::span<const std::string> args, const CommandIo& io, const mining::MintBuilder& mint);

}  // namespace tarvel::cli
