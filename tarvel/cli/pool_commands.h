#pragma once
// The pool commands over the ledger file: "pool-init", "pool-register", "pool-share",
// "pool-status", "pool-payout-plan" and "pool-mark-payout". Each prints one JSON object (keys in
// ascending order) on standard output; every change runs under the ledger's lock, from load to
// save, so the node's miner and these commands never overwrite each other's updates.
// Statuses: 2 for usage errors, 1 for load, change and save errors ("pool <step> error: ..."), 0
// otherwise (a refused share included).

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

int cmd_pool_init(std::span<const std::string> args, const CommandIo& io);
int cmd_pool_register(std::span<const std::string> args, const CommandIo& io);
int cmd_pool_share(std::span<const std::string> args, const CommandIo& io);
int cmd_pool_status(std::span<const std::string> args, const CommandIo& io);
int cmd_pool_payout_plan(std::span<const std::string> args, const CommandIo& io);
int cmd_pool_mark_payout(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
