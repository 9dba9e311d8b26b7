#pragma once
// The "gateway" command: a relay gateway, by default with a full node in the same process (the
// embedded node) and on request that node's JSON-RPC server. It picks a free listen port when none
// is given (and serves on the very listener it found free), works out the URL it advertises,
// prepares its identity and signed gateway-map broadcast, writes gateway_state.json, and serves
// until SIGINT or SIGTERM. Then it stops the gateway, the RPC server and the node (each joined),
// closes the store, prints "gateway stopped" and returns 0; a second signal changes nothing.
//
// The "relay" command is the same service with the embedded node always on and its own defaults:
// it turns its options back into an argument list and runs "gateway" with it.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

// `args` are the arguments after the command word. Exit status: 0 after a clean stop or "-help";
// 1 when the RPC token cannot be resolved; 2 for an option error and for every start-up failure,
// whose text goes to io.err as one line.
int cmd_gateway(std::span<const std::string> args, const CommandIo& io);
int cmd_relay(std::span<const std::string> args, const CommandIo& io);

// The argument list "relay" hands to "gateway" for `args`; `status` is set instead, to the status to
// end with, when the relay options do not parse or help was asked for.
struct RelayArguments {
  std::vector<std::string> gateway_args;
  std::optional<int> status;
};
RelayArguments relay_to_gateway_args(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
