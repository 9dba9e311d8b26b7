#pragma once
// Checks of the program's inputs and rules that need no node: "murok-address-check" (a ring address decodes and can
// receive mining payouts), "murok-migration-status" (which consensus upgrades apply at a height) and
// "murok-wallet-derive-check" (the wallet, address and key fingerprints that 24 words derive).
//
// Each prints key=value lines on io.out. Exit statuses: 0 on success; 1 when the address or the mnemonic is refused
// (after "address_ok=false" or "mnemonic_ok=false" and an "error=" line); 2 for a usage error; the option parser's
// status. None touches stored state.

#include <span>
#include <string>

#include "tarvel/cli/command.h"

namespace tarvel::cli {

int cmd_murok_address_check(std::span<const std::string> args, const CommandIo& io);
int cmd_murok_migration_status(std::span<const std::string> args, const CommandIo& io);
// Reads the words from io.in or from -mnemonic-file, never from the arguments, and prints no secret.
int cmd_murok_wallet_derive_check(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
