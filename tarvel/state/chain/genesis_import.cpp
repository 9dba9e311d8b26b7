/*
 * Gives an empty chain its first block, trying the compiled fields, then the local file, then the
 * URLs. All three sources meet in init_genesis_from_fields, which parses the coinbase, builds the
 * block, checks its proof of work and hands it to the target. Descriptions from a file or URL
 * first pass the identity check in init_genesis_from_json. genesis.json is written after the block
 * is stored, and the file never decides whether that storing succeeded.
 */
#include "tarvel/state/chain/genesis_import.h"

#include <algorithm>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/pow/header.h"

namespace tarvel::chain {

namespace {

// The transaction at the front of a hex text (white space around it trimmed), and the length of
// all the text's bytes, so callers can tell whether bytes follow the transaction.
struct DecodedTx {
  wire::ParsedTx parsed;
  std::size_t size = 0;
};

// Does no shape checks itself: parse_genesis_coinbase adds them, while write_genesis_json goes
// without.
common::Result<DecodedTx> decode_tx_hex(std::string_view hex) {
  auto bytes = common::from_hex(common::trim_space(hex));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = wire::parse_tx_v1(*bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return DecodedTx{std::move(*parsed), bytes->size()};
}

}  // namespace

common::Result<wire::TxV1> parse_genesis_coinbase(std::string_view coinbase_hex) {
  // Tested before decoding so that blank text gets its own error instead of one from the decoder
  // or parser.
  if (common::trim_space(coinbase_hex).empty()) return common::fail("missing genesis coinbase tx hex");
  auto decoded = decode_tx_hex(coinbase_hex);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The parser stops at the end of the transaction, so comparing lengths is what reveals extra
  // bytes: 100 bytes of text with 98 used is refused.
  if (decoded->parsed.used != decoded->size) return common::fail("coinbase tx has trailing bytes");
  if (!decoded->parsed.tx.is_coinbase()) return common::fail("provided tx is not coinbase");
  return std::move(decoded->parsed.tx);
}

wire::BlockV1 genesis_block_of(wire::TxV1 coinbase, std::uint32_t time, std::uint32_t bits, std::uint32_t nonce) {
  wire::BlockV1 block;
  // Taken before the coinbase is moved into the block below; afterwards the parameter no longer
  // holds the transaction.
  const hash::Hash txid = coinbase.txid();
  block.header.version = 1;
  block.header.merkle_root = merkle::root(std::span(&txid, 1));
  block.header.time = time;
  block.header.bits = bits;
  block.header.nonce = nonce;
  block.txs.push_back(std::move(coinbase));
  return block;
}

// Nothing reaches the target until the coinbase and the proof of work have passed, so an earlier
// failure leaves the chain untouched.
common::Status init_genesis_from_fields(const params::ChainParams& params, GenesisTarget& target, std::uint32_t time,
                                        std::uint32_t bits, std::uint32_t nonce, std::string_view coinbase_hex) {
  auto coinbase = parse_genesis_coinbase(coinbase_hex);
  if (!coinbase) return std::unexpected(std::move(coinbase.error()));
  const wire::BlockV1 block = genesis_block_of(std::move(*coinbase), time, bits, nonce);
  if (auto pow = pow::validate_header_pow(block.header, params); !pow) {
    return common::wrapf(std::move(pow.error()), "genesis pow invalid");
  }
  auto stored = target.store_block(block);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// Identity comes first, so a description of another network is refused by name before its coinbase
// is decoded. The Merkle root is computed again from the coinbase instead of being taken from the
// description.
common::Status init_genesis_from_json(const params::ChainParams& params, GenesisTarget& target,
                                      const GenesisJson& genesis) {
  if (genesis.net != params.net) return common::fail("genesis net mismatch: want {} got {}", params.net, genesis.net);
  if (genesis.chain_id != params.chain_id) {
    return common::fail("genesis chain_id mismatch: want {} got {}", params.chain_id, genesis.chain_id);
  }
  if (genesis.magic != params.magic) return common::fail("genesis magic mismatch");
  return init_genesis_from_fields(params, target, genesis.time, genesis.bits, genesis.nonce, genesis.coinbase_tx_hex);
}

common::Status write_genesis_json(const params::ChainParams& params, const std::filesystem::path& datadir,
                                  std::uint32_t time, std::uint32_t bits, std::uint32_t nonce,
                                  std::string_view coinbase_hex) {
  // Only a description: the transaction's shape is the chain's to judge when the block is stored.
  auto decoded = decode_tx_hex(coinbase_hex);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Built just to obtain the Merkle root and header hash for the description; this block is not
  // stored.
  const wire::BlockV1 block = genesis_block_of(std::move(decoded->parsed.tx), time, bits, nonce);
  const GenesisJson genesis{
      .net = params.net,
      .chain_id = params.chain_id,
      .magic = params.magic,
      .default_port = params.default_port,
      .time = time,
      .bits = bits,
      .nonce = nonce,
      .coinbase_tx_hex = std::string(common::trim_space(coinbase_hex)),
      .merkle_root_le = common::to_hex(block.header.merkle_root),
      .genesis_hash_le = common::to_hex(block.header.hash_le()),
  };
  return write_genesis_json_from_struct(params, datadir, genesis);
}

common::Result<bool> ensure_genesis(const params::ChainParams& params, GenesisTarget& target,
                                    const std::filesystem::path& datadir, std::span<const std::string> urls,
                                    const GenesisFetcher& fetch) {
  auto head = target.head();
  if (!head) return std::unexpected(std::move(head.error()));
  // A chain that already has a head returns here, so calling this at each start is harmless and
  // touches no file or URL.
  if (!common::is_all_zero(*head)) return true;

  if (!common::trim_space(params.genesis_coinbase_tx_hex).empty()) {
    // Compiled fields are final: if they fail, the error is returned and neither the local file
    // nor a URL is tried.
    if (auto stored = init_genesis_from_fields(params, target, params.genesis_time, params.genesis_bits,
                                               params.genesis_nonce, params.genesis_coinbase_tx_hex);
        !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    // The side file only describes the stored block; failing to write it loses nothing.
    (void)write_genesis_json(params, datadir, params.genesis_time, params.genesis_bits, params.genesis_nonce,
                             params.genesis_coinbase_tx_hex);
    return true;
  }

  // A file that is absent or cannot be decoded falls through to the URLs, but one that decodes and
  // is then refused ends the call with its error.
  if (auto local = read_genesis_json_file(params, datadir)) {
    if (auto stored = init_genesis_from_json(params, target, *local); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    return true;
  }

  // A source that fails is only one of several: its error is dropped and the next one tried.
  for (const std::string& entry : urls) {
    const std::string_view url = common::trim_space(entry);
    if (url.empty()) continue;
    auto fetched = fetch(url);
    // The fetch result is tested first, so the description is read only when there is one. Writing
    // follows a successful store, which keeps a refused description out of genesis.json.
    if (!fetched || !init_genesis_from_json(params, target, *fetched)) continue;
    (void)write_genesis_json_from_struct(params, datadir, *fetched);
    return true;
  }
  // Reached with an empty or wholly blank URL list too; the caller must check the value, as no
  // error tells it that genesis is still absent.
  return false;
}

// The adapter lives until the inner call returns, and chain must outlive it. Passing a
// GenesisTarget selects the other overload, whose default fetcher is used.
common::Result<bool> ensure_genesis(const params::ChainParams& params, Chain& chain,
                                    const std::filesystem::path& datadir, std::span<const std::string> urls) {
  const std::unique_ptr<GenesisTarget> target = chain_genesis_target(chain);
  return ensure_genesis(params, *target, datadir, urls);
}

}  // namespace tarvel::chain
