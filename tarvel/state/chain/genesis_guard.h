#pragma once
// The genesis guard: a chain is never opened over a genesis configuration that does not hash to
// itself.

#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::chain {

// Rebuilds the genesis block from the parameter set's fields (the coinbase hex, time, bits and
// nonce) and checks its Merkle root and hash against the configured ones. Errors, first wins:
// "genesis guard: invalid GenesisHashHex: %w", "genesis guard: invalid GenesisMerkleRootHex: %w",
// "genesis guard: invalid GenesisCoinbaseTxHex: %w" (the hex may hold line breaks and spaces),
// "genesis guard: failed to parse coinbase tx: %w", then a multi-line "[CRITICAL CONSENSUS ERROR]
// Genesis MerkleRoot mismatch" or "... Genesis Hash mismatch" text naming the configured and the
// computed values.
common::Status assert_genesis_params(const params::ChainParams& params);

}  // namespace tarvel::chain
