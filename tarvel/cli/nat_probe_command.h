#pragma once
// "nat-probe": one attempt to map a listen port on the local router, printed as JSON; status 1
// when no mapping was made.

#include <span>
#include <string>

#include "tarvel/cli/command.h"
#include "tarvel/p2p/nat.h"

namespace tarvel::cli {

int cmd_nat_probe(std::span<const std::string> args, const CommandIo& io);
// The same against a given environment (tests point it at a fake router).
int run_nat_probe(std::span<const std::string> args, const CommandIo& io, const p2p::NatEnvironment& env);

}  // namespace tarvel::cli
