/*
 * Holds the genesis code and the constants in the parameter set to each other. One test mines the
 * block anew and compares the results; the other builds it with the stored nonce, checks its proof
 * of work and parses the serialized forms back. A change to the coinbase or header fields
 * therefore shows up here as a mismatch.
 */
#include "tarvel/protocol/wire/genesis.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::wire {
namespace {

// Reruns the genesis rule from scratch (about a million header hashes) and checks the constants
// frozen in the parameter set against it.
TEST(Genesis, FrozenConstantsMatchTheRule) {
  const params::ChainParams p = *params::active(params::empty_env());
  auto mined = mine_genesis_block(p);
  ASSERT_TRUE(mined);
  EXPECT_EQ(mined->header.nonce, p.genesis_nonce);
  EXPECT_EQ(common::to_hex(mined->txs[0].serialize(false)), p.genesis_coinbase_tx_hex);
  EXPECT_EQ(common::to_hex(mined->header.merkle_root), p.genesis_merkle_root_hex);
  EXPECT_EQ(common::to_hex(mined->header.hash_le()), p.genesis_hash_hex);
  EXPECT_EQ(p.checkpoints->at(0), mined->header.hash_le());
  // The hex follows hash_le order, so the zeros demanded by proof of work stand at the end, not
  // the front.
  EXPECT_TRUE(p.genesis_hash_hex.ends_with("0000"));
}

// Uses the stored nonce, so no search is run.
TEST(Genesis, BlockPassesProofOfWorkAndCoinbaseParsesBack) {
  const params::ChainParams p = *params::active(params::empty_env());
  const BlockV1 block = genesis_block(p, p.genesis_nonce);
  EXPECT_TRUE(pow::validate_header_pow(block.header, p));
  EXPECT_EQ(block.header.version, 1);
  EXPECT_EQ(block.header.prev_hash, hash::Hash{});
  EXPECT_EQ(block.header.merkle_root, block.txs[0].txid());

  const common::Bytes coinbase = common::from_hex(p.genesis_coinbase_tx_hex).value();
  ASSERT_EQ(coinbase.size(), 87u);
  auto parsed = parse_tx_v1(coinbase);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Equality with the full size shows that the parser left no bytes over.
  EXPECT_EQ(parsed->used, coinbase.size());
  EXPECT_EQ(parsed->tx, genesis_coinbase());
  EXPECT_TRUE(parsed->tx.is_coinbase());
  EXPECT_EQ(parsed->tx.tx_out[0].value, 5'000'000'000);

  auto reparsed = parse_block_v1(block.serialize());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*reparsed, block);
}

}  // namespace
}  // namespace tarvel::wire
