#pragma once
// Test support for everything built on the chain: a parameter set with the easiest proof of work,
// a factory of valid chained blocks, and writers of the records block acceptance leaves behind.
//
// The factory's blocks carry a coinbase paying the block subsidy, the Merkle root of their
// transactions, the bits the difficulty rule asks of them on their parent and a nonce that meets
// those bits; with the easy parameter set about every second nonce does, so a chain of hundreds
// of blocks is made in milliseconds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/pow/asert.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/protocol/wire/genesis.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/db.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::chain::testing {

// A target of about 2^255: half of all header hashes meet it.
inline constexpr std::uint32_t kEasyBits = 0x207FFFFF;

// Mainnet rules with the easy target as proof-of-work limit and genesis bits, and the genesis
// block re-formed for them (nonce, coinbase, Merkle root, hash and the height-0 checkpoint), so
// the parameter set passes the genesis guard.
inline params::ChainParams easy_params() {
  params::ChainParams p = *params::active(params::empty_env());
  p.pow_limit_bits = kEasyBits;
  p.genesis_bits = kEasyBits;
  const std::optional<wire::BlockV1> genesis = wire::mine_genesis_block(p);
  p.genesis_nonce = genesis->header.nonce;
  p.genesis_coinbase_tx_hex = common::to_hex(genesis->txs[0].serialize(true));
  p.genesis_merkle_root_hex = common::to_hex(genesis->header.merkle_root);
  const hash::Hash genesis_hash = genesis->header.hash_le();
  p.genesis_hash_hex = common::to_hex(genesis_hash);
  p.checkpoints = params::CheckpointMap{{0, genesis_hash}};
  return p;
}

// What a test may choose of a child block; the rest follows from the parent.
struct ChildOptions {
  std::optional<std::uint32_t> time{};  // default: the parent's time + the target spacing
  std::int32_t version = 1;
  std::uint32_t tag = 0;                // goes into the coinbase script: siblings differ by it
  std::vector<wire::TxV1> extra_txs{};  // after the coinbase
  std::string coinbase_text{};          // appended to the coinbase script (a ring payload commitment)
};

// The coinbase of a block at `height`: the null outpoint with a script of height, tag and `text`,
// one output of `value` to the anyone-can-spend script 0x51.
inline wire::TxV1 coinbase_tx(std::int64_t height, std::uint32_t tag, std::int64_t value, std::string_view text = {}) {
  wire::TxIn in;
  in.previous_out_point.index = 0xFFFFFFFF;
  common::ByteWriter script;
  script.u64le(std::uint64_t(height)).u32le(tag).text(text);
  in.script_sig = script.take();
  in.sequence = 0xFFFFFFFF;
  wire::TxV1 tx;
  tx.version = 1;
  tx.tx_in.push_back(std::move(in));
  tx.tx_out.push_back({value, {0x51}});
  return tx;
}

// A transparent transaction of version 7 that spends something: the transparent gate refuses it
// in any block, at its position.
inline wire::TxV1 transparent_tx() {
  wire::TxV1 tx;
  tx.version = 7;
  tx.tx_in.emplace_back().previous_out_point.hash = hash::Hash{0x11};
  tx.tx_out.push_back({1, {0x51}});
  return tx;
}

class BlockFactory {
 public:
  explicit BlockFactory(params::ChainParams params) : params_(std::move(params)) {}

  const params::ChainParams& params() const { return params_; }

  // The parameter set's genesis block.
  wire::BlockV1 genesis() {
    wire::BlockV1 block = wire::genesis_block(params_, params_.genesis_nonce);
    remember(block, 0);
    return block;
  }

  // A valid block on `parent`, which this factory made.
  wire::BlockV1 child(const wire::BlockV1& parent, const ChildOptions& options = {}) {
    const std::int64_t height = height_of(parent) + 1;
    wire::BlockV1 block;
    block.txs.push_back(
        coinbase_tx(height, options.tag, utxo::block_subsidy(params_, height), options.coinbase_text));
    block.txs.insert(block.txs.end(), options.extra_txs.begin(), options.extra_txs.end());
    std::vector<hash::Hash> txids;
    for (const wire::TxV1& tx : block.txs) txids.push_back(tx.txid());
    block.header.version = options.version;
    block.header.prev_hash = parent.header.hash_le();
    block.header.merkle_root = merkle::root(txids);
    block.header.time = options.time.value_or(parent.header.time + params_.target_spacing);
    auto bits = pow::asert({parent.header.bits, parent.header.time, height - 1}, block.header.time, height,
                           {params_.target_spacing, params_.asert_half_life, params_.pow_limit_bits});
    EXPECT_TRUE(bits) << bits.error().message();
    block.header.bits = bits.value_or(0);
    block.header.nonce = pow::first_valid_nonce(block.header).value_or(0);
    remember(block, height);
    return block;
  }

  // The genesis block and `length - 1` blocks on it; the block at index i has height i.
  std::vector<wire::BlockV1> chain(std::size_t length) {
    std::vector<wire::BlockV1> blocks{genesis()};
    while (blocks.size() < length) blocks.push_back(child(blocks.back()));
    return blocks;
  }

  // REQUIRES: this factory made `block`.
  std::int64_t height_of(const wire::BlockV1& block) const { return heights_.at(block.header.hash_le()); }
  std::int64_t height_of(const hash::Hash& hash) const { return heights_.at(hash); }

 private:
  void remember(const wire::BlockV1& block, std::int64_t height) { heights_[block.header.hash_le()] = height; }

  params::ChainParams params_;
  std::map<hash::Hash, std::int64_t> heights_;
};

// The index record of `block` at `height`, its cumulative work read from its parent's record.
inline BlockIndex index_record(const store::DB& db, const wire::BlockV1& block, std::int64_t height) {
  auto work = cum_work_from_prev(db, block.header.bits, block.header.prev_hash);
  EXPECT_TRUE(work) << work.error().message();
  return {block.header.hash_le(), block.header.prev_hash, height, block.header.bits, block.header.time,
          work.value_or(CumWork{})};
}

// Writes what block acceptance stores for any block: the raw block, the transaction index and
// the index record.
inline void store_block(store::DB& db, const wire::BlockV1& block, std::int64_t height) {
  const hash::Hash hash = block.header.hash_le();
  store::Batch batch;
  batch.put(dbkeys::raw_block(height, hash), block.serialize());
  for (std::uint32_t j = 0; j < block.txs.size(); ++j) {
    batch.put(dbkeys::tx_index(block.txs[j].txid()), encode_tx_location({hash, j, std::uint64_t(height)}));
  }
  batch.put(dbkeys::block_index(hash), encode_bi(index_record(db, block, height)));
  EXPECT_TRUE(db.write_batch(batch));
}

// store_block, then the canonical entry of its height and the head.
inline void store_canonical(store::DB& db, const wire::BlockV1& block, std::int64_t height) {
  store_block(db, block, height);
  const hash::Hash hash = block.header.hash_le();
  store::Batch batch;
  batch.put(dbkeys::canon(height), hash);
  batch.put(common::as_bytes(dbkeys::kHeadKey), hash);
  EXPECT_TRUE(db.write_batch(batch));
}

// store_canonical of every block of `blocks`, the block at index i at height i.
inline void store_canonical_chain(store::DB& db, const std::vector<wire::BlockV1>& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) store_canonical(db, blocks[i], std::int64_t(i));
}

}  // namespace tarvel::chain::testing
