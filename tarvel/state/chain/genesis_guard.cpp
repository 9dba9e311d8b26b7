/*
 * Recomputes the genesis Merkle root and header hash from configured fields and compares them with
 * the configured values. The texts are decoded first; then the coinbase's txid gives the root, and
 * the root goes into the header that is hashed. A changed coinbase is therefore reported as a root
 * mismatch before the header hash is computed.
 */
#include "tarvel/state/chain/genesis_guard.h"

#include <algorithm>
#include <string>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::chain {

namespace {

// The coinbase hex as configured may be wrapped over several lines.
std::string compact_hex(std::string_view text) {
  std::string out(common::trim_space(text));
  // Other characters, such as a tab between digits, are left for the hex decoder to judge.
  std::erase_if(out, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return out;
}

}  // namespace

common::Status assert_genesis_params(const params::ChainParams& params) {
  auto want_hash = params::decode_hash_le_hex(params.genesis_hash_hex);
  if (!want_hash) return common::wrapf(want_hash.error(), "genesis guard: invalid GenesisHashHex");
  auto want_root = params::decode_hash_le_hex(params.genesis_merkle_root_hex);
  if (!want_root) return common::wrapf(want_root.error(), "genesis guard: invalid GenesisMerkleRootHex");
  auto coinbase_bytes = common::from_hex(compact_hex(params.genesis_coinbase_tx_hex));
  if (!coinbase_bytes) return common::wrapf(coinbase_bytes.error(), "genesis guard: invalid GenesisCoinbaseTxHex");
  auto coinbase = wire::parse_tx_v1(*coinbase_bytes);
  if (!coinbase) return common::wrapf(coinbase.error(), "genesis guard: failed to parse coinbase tx");

  const hash::Hash txid = coinbase->tx.txid();
  // With one transaction the tree has a single leaf, the coinbase's txid.
  const hash::Hash root = merkle::root(std::span(&txid, 1));
  if (root != *want_root) {
    return common::fail(
        "[CRITICAL CONSENSUS ERROR] Genesis MerkleRoot mismatch\n"
        "Expected (params): {}\n"
        "Actual (computed): {}\n",
        params.genesis_merkle_root_hex, common::to_hex(root));
  }
  // The previous-block hash keeps its default. The root already matches here, so a mismatch below
  // points to time, bits, nonce, the header code or the configured hash.
  pow::HeaderV1 header;
  header.version = 1;
  header.merkle_root = root;
  header.time = params.genesis_time;
  header.bits = params.genesis_bits;
  header.nonce = params.genesis_nonce;
  const hash::Hash computed = header.hash_le();
  if (computed != *want_hash) {
    return common::fail(
        "[CRITICAL CONSENSUS ERROR] Genesis Hash mismatch\n"
        "Expected (params): {}\n"
        "Actual (computed): {}\n"
        "\n"
        "Possible causes:\n"
        "1) params modified without re-mining\n"
        "2) genesis construction logic changed\n"
        "3) endianness mismatch in hash encoding\n",
        params.genesis_hash_hex, common::to_hex(computed));
  }
  return {};
}

}  // namespace tarvel::chain
