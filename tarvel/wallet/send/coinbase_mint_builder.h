#pragma once
// The coinbase mint the miner puts first in a block's ring payload, built by the ring wallet: what
// the node command and the mine command hand the miner.

#include "tarvel/node/mining/miner.h"

namespace tarvel::wallet {

// The ring wallet's coinbase mint builder.
const mining::MintBuilder& ring_wallet_coinbase_mint();

}  // namespace tarvel::wallet
