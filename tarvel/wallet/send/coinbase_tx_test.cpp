/*
 * Builds a mint for a wallet address made from fixed entropy, then checks the wrapped
 * transaction's fields, its round trip through the full serialization and the error for a bad
 * address.
 */
#include "tarvel/wallet/send/coinbase_tx.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/protocol/addr/ring_address.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/derivation.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

TEST(RingCoinbaseMintTx, WrapsTheMintArtifactWithNoInputAndItsOutputs) {
  // An empty environment keeps the parameters independent of the machine that runs the test.
  const params::ChainParams params = *params::active(params::empty_env());
  auto config = create_ring_wallet_config_from_entropy(&params, common::Bytes(32, 0x44));
  ASSERT_TRUE(config) << config.error().message();
  auto tx = build_ring_coinbase_mint_tx(params, config->address, 5'000'000'500);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->version, 3);
  EXPECT_EQ(tx->lock_time, 0u);
  EXPECT_EQ(tx->fee, 0u);
  EXPECT_TRUE(tx->vin.empty());
  auto summary = muroknative::murok_summary(*tx);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->outputs.size(), 1u);
  // The transaction's outputs must be the ones its own artifact declares.
  EXPECT_EQ(tx->vout, summary->outputs);
  // The full form reads back as the same transaction.
  auto parsed = muroknative::parse_murok_native_tx(muroknative::serialize_full(*tx));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->tx, *tx);

  EXPECT_NE(muroknative::tx_id(*build_ring_coinbase_mint_tx(params, config->address, 1)), muroknative::tx_id(*tx));
  auto refused = build_ring_coinbase_mint_tx(params, "tvlr1notanaddress", 1);
  ASSERT_FALSE(refused);
  // Compared with the decoder's own error, since the builder passes that on unchanged; a rewording
  // in the decoder does not break this check.
  EXPECT_EQ(refused.error().message(), error_of(addr::decode_ring_address(&params, "tvlr1notanaddress")).message());
}

}  // namespace
}  // namespace tarvel::wallet
