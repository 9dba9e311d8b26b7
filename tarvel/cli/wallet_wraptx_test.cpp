// The wallet's transactions through the program: murok-wraptx of a built transfer's artifact and of
// a coinbase mint prints their shapes and the id the builder gave.

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/cli/program_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/builder/library_transfer_test_support.h"

namespace tarvel::cli {
namespace {

TEST(WalletWrapTx, TheProgramWrapsABuiltTransferAndAMint) {
  const wallet::testing::BuiltTransfer& built = wallet::testing::built_transfer();
  ASSERT_TRUE(built.tx) << built.tx.error().message();
  // A transfer's hex is longer than one argument may be: it goes in on standard input.
  const auto transfer = testing::run_program({"murok-wraptx"}, {}, common::to_hex(built.tx->range_proof));
  ASSERT_EQ(transfer.status, 0) << transfer.err;
  EXPECT_TRUE(transfer.out.starts_with("txid=" + common::to_hex(muroknative::tx_id(*built.tx)) + "\n")) << transfer.out;
  EXPECT_NE(transfer.out.find("\ninputs=1 outputs=2 ring_size=64 "), std::string::npos) << transfer.out;
  EXPECT_NE(transfer.out.find("\ntxhex=" + common::to_hex(muroknative::serialize_full(*built.tx)) + "\n"),
            std::string::npos);

  wallet::testing::SplitMixRandom random;
  auto mint = wallet::build_coinbase_mint_artifact_v3(5'000'000'000, wallet::testing::wallet_keys(3).public_key, 0, 1,
                                                      0, random);
  ASSERT_TRUE(mint) << mint.error().message();
  const auto minted = testing::run_program({"murok-wraptx", "-artifact-hex", common::to_hex(*mint)});
  ASSERT_EQ(minted.status, 0) << minted.err;
  EXPECT_NE(minted.out.find("\nfee=0\ninputs=0 outputs=1 ring_size=64 "), std::string::npos) << minted.out;
}

}  // namespace
}  // namespace tarvel::cli
