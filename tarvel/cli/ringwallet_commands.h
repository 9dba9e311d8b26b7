#pragma once
// The ring wallet commands: ringwallet-init, ringwallet-sync, ringwallet-balance,
// ringwallet-rescan and ringwallet-autosync. They keep no wallet state of their own: each wallet
// operation opens the wallet directory and closes it again, so an autosync loop, a send and other
// programs may share one wallet.
//
// Exit status: 0 on success; 2 for option errors; 1 for every error that ends a command, printed
// on standard output behind the command's prefix ("ringwallet sync error:", ..., "openChain error:"
// for the data directory); see ringwallet_options.h.

#include <span>
#include <string>

#include "common/clock.h"
#include "tarvel/cli/command.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::cli {

// What the commands read from the outside besides their arguments: the environment (tokens, the
// wallet passphrase, the cutover height) and the clock of the autosync loop and readiness wait.
struct RingWalletEnvironment {
  params::EnvLookup env;
  common::Clock* clock;
};
// The process's environment and the real clock.
RingWalletEnvironment process_ring_wallet_environment();

// Loads or creates the wallet of -walletdir (or, with -no-save, only makes one in memory) and
// prints its address, files and, for a wallet made in this run only, its mnemonic.
int cmd_ring_wallet_init(std::span<const std::string> args, const CommandIo& io, const RingWalletEnvironment& environment);
// One sync pass over the node's RPC (-mode rpc), a data directory (any other mode) or the RPC with
// the data directory as fallback (-mode auto); prints the discovered count and the status report.
int cmd_ring_wallet_sync(std::span<const std::string> args, const CommandIo& io, const RingWalletEnvironment& environment);
// The status report, after refreshing the journal through -rpc when one is given.
int cmd_ring_wallet_balance(std::span<const std::string> args, const CommandIo& io,
                            const RingWalletEnvironment& environment);
// Scans again from -from-height, over the RPC or a data directory as ringwallet-sync does.
int cmd_ring_wallet_rescan(std::span<const std::string> args, const CommandIo& io,
                           const RingWalletEnvironment& environment);
// Waits for the node, then runs sync passes every -interval (one with -oneshot, whose status is 1
// when the pass failed), printing changes and keeping -status-file up to date.
int cmd_ring_wallet_autosync(std::span<const std::string> args, const CommandIo& io,
                             const RingWalletEnvironment& environment);

}  // namespace tarvel::cli
