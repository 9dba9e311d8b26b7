/*
 * Builds the first block from a fixed coinbase and the parameter set's time and bits, and can
 * search for its nonce. Mining starts from the block with nonce 0, searches over that header and
 * stores the result in the same block.
 */
#include "tarvel/protocol/wire/genesis.h"

#include <string_view>

#include "tarvel/protocol/merkle/merkle.h"

namespace tarvel::wire {

TxV1 genesis_coinbase() {
  constexpr std::string_view kMessage = "Tarvel v2 mainnet genesis";
  TxIn input;
  input.previous_out_point = OutPoint{hash::Hash{}, 0xFFFFFFFF};
  // Length byte in front of the message, 25 here; the cast would cut off a length above 255.
  input.script_sig.push_back(std::uint8_t(kMessage.size()));
  input.script_sig.insert(input.script_sig.end(), kMessage.begin(), kMessage.end());
  input.sequence = 0xFFFFFFFF;

  TxV1 tx;
  tx.version = 1;
  tx.tx_in.push_back(std::move(input));
  tx.tx_out.push_back(TxOut{5'000'000'000, {0x51}});
  tx.lock_time = 0;
  return tx;
}

BlockV1 genesis_block(const params::ChainParams& params, std::uint32_t nonce) {
  BlockV1 block;
  block.txs.push_back(genesis_coinbase());
  const hash::Hash txid = block.txs[0].txid();
  block.header.version = 1;
  block.header.merkle_root = merkle::root(std::span(&txid, 1));
  block.header.time = params.genesis_time;
  block.header.bits = params.genesis_bits;
  block.header.nonce = nonce;
  return block;
}

std::optional<BlockV1> mine_genesis_block(const params::ChainParams& params) {
  BlockV1 block = genesis_block(params, 0);
  // The other header fields must be final before the search, since changing one changes the hash
  // and voids the nonce.
  auto nonce = pow::first_valid_nonce(block.header);
  if (!nonce) return std::nullopt;
  block.header.nonce = *nonce;
  return block;
}

}  // namespace tarvel::wire
