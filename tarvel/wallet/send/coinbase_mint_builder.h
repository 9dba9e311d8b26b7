#pragma once
// The coinbase mint the miner puts first in a block's ring payload, built by the ring wallet.

#include "tarvel/cli/miner.h"

namespace tarvel::cli {

// The ring wallet's coinbase mint builder.
const MintBuilder& ring_wallet_coinbase_mint();

}  // namespace tarvel::cli
