/*
 * Hands out one shared builder, made on first use, that calls build_ring_coinbase_mint_tx.
 */
#include "tarvel/wallet/send/coinbase_mint_builder.h"

#include "tarvel/wallet/send/coinbase_tx.h"

namespace tarvel::wallet {

const mining::MintBuilder& ring_wallet_coinbase_mint() {
  static const mining::MintBuilder builder = build_ring_coinbase_mint_tx;
  return builder;
}

}  // namespace tarvel::wallet
