/*
 * Checks the guard against known parameter sets, then against copies with one field altered,
 * comparing complete error texts. Since the base set passes, each refusal comes from the altered
 * field alone. The last test covers the hash text decoder that the guard relies on.
 */
#include "tarvel/state/chain/genesis_guard.h"

#include <string>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"

namespace tarvel::chain {
namespace {

using common::testing::error_of;

TEST(GenesisGuard, AcceptsTheBuiltInAndTheEasyGenesis) {
  EXPECT_TRUE(assert_genesis_params(*params::active(params::empty_env())));
  EXPECT_TRUE(assert_genesis_params(testing::easy_params()));
}

// The same coinbase must pass with leading blanks, inner breaks and a final newline, because the
// guard strips them before decoding.
TEST(GenesisGuard, CoinbaseHexMayBeWrapped) {
  params::ChainParams p = *params::active(params::empty_env());
  std::string wrapped = "  ";
  for (std::size_t i = 0; i < p.genesis_coinbase_tx_hex.size(); i += 20) {
    // Pieces of 20 digits end alternately in a line break and a space: i = 0 and 40 give a break,
    // 20 and 60 a space.
    wrapped += p.genesis_coinbase_tx_hex.substr(i, 20) + (i % 40 == 0 ? "\r\n" : " ");
  }
  p.genesis_coinbase_tx_hex = wrapped + "\n";
  EXPECT_TRUE(assert_genesis_params(p));
}

// The cases follow the order of the guard's checks, from undecodable text to the final hash
// comparison.
TEST(GenesisGuard, Refusals) {
  const params::ChainParams base = *params::active(params::empty_env());
  struct Case {
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*alter)(params::ChainParams&);
    std::string error;
  };
  const Case cases[] = {
      {[](params::ChainParams& p) { p.genesis_hash_hex = "abc"; },
       "genesis guard: invalid GenesisHashHex: encoding/hex: odd length hex string"},
      {[](params::ChainParams& p) { p.genesis_hash_hex = "00"; },
       "genesis guard: invalid GenesisHashHex: hash hex must be 32 bytes"},
      {[](params::ChainParams& p) { p.genesis_merkle_root_hex = ""; },
       "genesis guard: invalid GenesisMerkleRootHex: hash hex must be 32 bytes"},
      {[](params::ChainParams& p) { p.genesis_coinbase_tx_hex = "0g"; },
       "genesis guard: invalid GenesisCoinbaseTxHex: encoding/hex: invalid byte: U+0067 'g'"},
      {[](params::ChainParams& p) { p.genesis_coinbase_tx_hex = "00"; },
       "genesis guard: failed to parse coinbase tx: short tx"},
      {[](params::ChainParams& p) { p.genesis_merkle_root_hex = std::string(64, 'a'); },
       "[CRITICAL CONSENSUS ERROR] Genesis MerkleRoot mismatch\n"
       "Expected (params): " + std::string(64, 'a') + "\n"
       "Actual (computed): 007eef06aa6516500d8839be7792085f009675bac62e6a4890ff20988835d4d8\n"},
      {[](params::ChainParams& p) { p.genesis_nonce += 1; },
       "[CRITICAL CONSENSUS ERROR] Genesis Hash mismatch\n"
       "Expected (params): 96f4af2ad0408dcbac1d64b746cabd1d817f16e17c83ce4bff500e27650f0000\n"
       "Actual (computed): COMPUTED\n"
       "\n"
       "Possible causes:\n"
       "1) params modified without re-mining\n"
       "2) genesis construction logic changed\n"
       "3) endianness mismatch in hash encoding\n"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one alteration from leaking into the next.
    params::ChainParams p = base;
    c.alter(p);
    auto guarded = assert_genesis_params(p);
    ASSERT_FALSE(guarded) << c.error;
    std::string expected = c.error;
    // The changed nonce's hash is worked out at run time through wire::genesis_block, a different
    // builder from the guard's own header code, and put in place of the eight-letter word.
    if (const auto at = expected.find("COMPUTED"); at != std::string::npos) {
      pow::HeaderV1 header = wire::genesis_block(p, p.genesis_nonce).header;
      expected.replace(at, 8, common::to_hex(header.hash_le()));
    }
    EXPECT_EQ(guarded.error().message(), expected);
  }
}

// The guard reads its hashes this way: "0x" is dropped before white space is trimmed, so a blank
// in front of it leaves the "x" to the hex decoder.
TEST(GenesisGuard, HashTextPrefixComesBeforeTrimming) {
  const std::string hex = params::active(params::empty_env())->genesis_hash_hex;
  EXPECT_TRUE(params::decode_hash_le_hex("0x" + hex));
  EXPECT_EQ(error_of(params::decode_hash_le_hex(" 0x" + hex)).message(), "encoding/hex: invalid byte: U+0078 'x'");
  // Two digits fewer leave 31 bytes, which are refused rather than padded.
  EXPECT_EQ(error_of(params::decode_hash_le_hex("0x" + hex.substr(2))).message(), "hash hex must be 32 bytes");
}

}  // namespace
}  // namespace tarvel::chain
