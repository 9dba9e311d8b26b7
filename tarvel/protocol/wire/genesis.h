#pragma once
// The genesis rule: every node forms the same genesis block from the parameter set's time and bits.
// The resulting nonce, coinbase hex, Merkle root and block hash are frozen in the parameter set.

#include <optional>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/block.h"

namespace tarvel::wire {

// Version 1; one input spending the null outpoint with script 0x19 "Tarvel v2 mainnet genesis" and
// sequence 0xFFFFFFFF; one output of 5,000,000,000 paying to the script 0x51; lock time 0.
TxV1 genesis_coinbase();

// The genesis block with the given nonce: version 1, zero previous hash, the coinbase's id as
// Merkle root, the parameter set's genesis time and bits.
BlockV1 genesis_block(const params::ChainParams& params, std::uint32_t nonce);

// Runs the rule from scratch: the smallest nonce whose header hash meets the genesis bits.
std::optional<BlockV1> mine_genesis_block(const params::ChainParams& params);

}  // namespace tarvel::wire
