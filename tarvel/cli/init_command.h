#pragma once
// The init command: writes the genesis block into an empty store from options or the compiled
// fields, searching a nonce when changed fields need one; a store that has a head is reported and
// left alone. It never writes genesis.json.

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "tarvel/cli/command.h"
#include "tarvel/state/chain/genesis_import.h"

namespace tarvel::cli {

// The genesis options as given (-time, -bits, -nonce, -coinbase).
struct GenesisOptions {
  std::uint64_t time = 0;
  std::uint64_t bits = 0;
  std::uint64_t nonce = 0;
  std::string coinbase{};
};

// What init stored.
struct InitializedGenesis {
  hash::Hash hash{};
  hash::Hash merkle_root{};
  hash::Hash coinbase_txid{};
  std::uint32_t time = 0;
  std::uint32_t bits = 0;
  std::uint32_t nonce = 0;
};

// Builds the genesis block from the options and stores it. Time, bits and nonce keep their low 32
// bits, and 0 takes the compiled value; a blank coinbase takes the compiled one. A nonce is searched
// from 0 only when -nonce was 0 and the time, bits or coinbase differ from the compiled ones.
// Errors: "missing -coinbase and params.GenesisCoinbaseTxHex is empty", parse_genesis_coinbase's,
// "genesis pow invalid: %w" (no search allowed), "genesis nonce wrapped during auto-search", the
// chain's refusal.
common::Result<InitializedGenesis> init_genesis_from_options(const params::ChainParams& params,
                                                             chain::GenesisTarget& target,
                                                             const GenesisOptions& options);

// The "init" command word. Exit status 0 on success and for a store already initialised; 1 when
// the store does not open (the lock notice or "openChain error: ..." on standard output); 2 for
// option errors and for every failure after the store opened (one line on the error stream).
int cmd_init(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
