#pragma once
// The coinbase mint transaction a miner puts first in its block's ring payload: the wallet's mint
// artifact for the miner's ring address, wrapped into its version-3 transaction.

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::wallet {

// A version-3 transaction with no input, fee 0, lock time 0, the artifact minting `amount` to the
// key of `ring_address` (decoded under `params`, the text as given) and the artifact's outputs.
// Errors: the ring address decoder's, the mint artifact's, the artifact reader's, unchanged.
common::Result<muroknative::MurokNativeTxV1> build_ring_coinbase_mint_tx(const params::ChainParams& params,
                                                                         std::string_view ring_address,
                                                                         std::uint64_t amount);

}  // namespace tarvel::wallet
