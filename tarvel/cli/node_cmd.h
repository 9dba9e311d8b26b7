#pragma once
// The "node" command: reads its options and the node configuration, opens the chain store, starts
// the peer-to-peer node, the JSON-RPC server, the metrics endpoint with its gauge updater, the
// prune watchdog and the tunnel client as asked, prints a status line a minute, and runs until
// SIGINT or SIGTERM. Then it stops every task it started (each joined), closes the store, prints
// "node stopped" and returns 0; a second signal changes nothing.

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

// `args` are the arguments after the word "node". Returns the exit status: 0 after a clean stop or
// "-help", 1 for a start-up failure, 2 for an option error.
// Lines go to io.out and io.err, each flushed as it is written.
int cmd_node(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
