#include "tarvel/cli/coinbase_mint.h"

#include "tarvel/wallet/send/coinbase_tx.h"

namespace tarvel::cli {

const MintBuilder& ring_wallet_coinbase_mint() {
  static const MintBuilder builder = wallet::build_ring_coinbase_mint_tx;
  return builder;
}

}  // namespace tarvel::cli
