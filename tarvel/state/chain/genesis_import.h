#pragma once
// Putting the genesis block into an empty chain store: from the compiled genesis fields, from the
// local genesis.json, or from the first genesis URL that works. The chain accepts as its first
// block only the block the compiled fields describe, so every path ends in that block or in the
// chain's refusal.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/genesis_json.h"

namespace tarvel::chain {

class Chain;

// What the genesis flow needs of a chain: its head and the acceptance of a first block.
class GenesisTarget {
 public:
  virtual ~GenesisTarget() = default;
  // The head hash; all zero for an empty chain.
  virtual common::Result<hash::Hash> head() const = 0;
  // Validates and stores `block`; its hash, or the chain's refusal.
  virtual common::Result<hash::Hash> store_block(const wire::BlockV1& block) = 0;
};

// The node's chain as a GenesisTarget. REQUIRES: `chain` outlives the result.
std::unique_ptr<GenesisTarget> chain_genesis_target(Chain& chain);

// A genesis coinbase checked for shape. Errors: "missing genesis coinbase tx hex" (blank), the hex
// decoder's, the transaction parser's, "coinbase tx has trailing bytes", "provided tx is not
// coinbase".
common::Result<wire::TxV1> parse_genesis_coinbase(std::string_view coinbase_hex);

// The genesis block: version 1, zero previous hash, the Merkle root of the coinbase alone.
wire::BlockV1 genesis_block_of(wire::TxV1 coinbase, std::uint32_t time, std::uint32_t bits, std::uint32_t nonce);

// Builds the genesis block from fields, checks its proof of work against `params` ("genesis pow
// invalid: %w") and stores it; parse_genesis_coinbase's and the chain's errors pass through.
common::Status init_genesis_from_fields(const params::ChainParams& params, GenesisTarget& target, std::uint32_t time, std::uint32_t bits,
                                        std::uint32_t nonce, std::string_view coinbase_hex);

// Compares the description with the parameters ("genesis net mismatch: want %s got %s", "genesis
// chain_id mismatch: want %s got %s", "genesis magic mismatch"), then init_genesis_from_fields.
common::Status init_genesis_from_json(const params::ChainParams& params, GenesisTarget& target,
                                      const GenesisJson& genesis);

// The description of the block the fields make (hashes computed, parameters' identity), written as
// genesis.json. Errors: the hex decoder's and the parser's (no shape checks), the file's.
common::Status write_genesis_json(const params::ChainParams& params, const std::filesystem::path& datadir,
                                  std::uint32_t time, std::uint32_t bits, std::uint32_t nonce,
                                  std::string_view coinbase_hex);

// Fetches a genesis description; fetch_genesis_json in the program, a stand-in in tests.
using GenesisFetcher = std::function<common::Result<GenesisJson>(std::string_view url)>;

// Makes sure the chain has its genesis block. A chain with a head: true, nothing read or written.
// Otherwise, in order: the compiled fields when the parameters carry a coinbase (then genesis.json
// is written from them, a write error ignored); else the local genesis.json when it reads and
// decodes (not rewritten); else each non-blank URL in turn, whose fetch or initialisation errors are
// dropped, until one stores the block (its description is then written unchanged as genesis.json,
// a write error ignored). False without error when no source worked. Errors: the head's, and the
// initialisation errors of the compiled fields or of the local file.
common::Result<bool> ensure_genesis(const params::ChainParams& params, GenesisTarget& target,
                                    const std::filesystem::path& datadir, std::span<const std::string> urls,
                                    const GenesisFetcher& fetch = fetch_genesis_json);
// The same over the node's chain.
common::Result<bool> ensure_genesis(const params::ChainParams& params, Chain& chain,
                                    const std::filesystem::path& datadir, std::span<const std::string> urls);

}  // namespace tarvel::chain
