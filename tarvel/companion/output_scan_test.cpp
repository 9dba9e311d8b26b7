// The scan of a page's records with the fixed wallet's words: its outputs among minted ones, the
// records it skips without a word, and the address check.
#include "tarvel/companion/output_scan.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/companion/minted_outputs_test_support.h"

namespace tarvel::companion {
namespace {

using testing::kTvl;
using testing::minted;
using testing::placed;

// Pairs the records with the fixed wallet's words and leaves the rest of the request at its
// defaults.
ClientScanRequest scan_request(std::vector<ClientOutputRecord> records) {
  ClientScanRequest request;
  request.outputs = std::move(records);
  request.mnemonic = common::SecretString(testing::kWalletWords);
  return request;
}

// Seven records go in and three outputs come out: indexes 2, 5 and 2 again. The foreign records at
// 1 and 7 and the damaged ones at 30 and 31 leave no trace, and the order of the rest is kept.
TEST(OutputScan, FindsTheWalletsOutputsInRecordOrderAndSkipsTheRest) {
  // Both damaged records start as outputs the wallet owns, so their absence from the result shows
  // that the conversion failed, not that the key did not fit.
  ClientOutputRecord bad_txid = placed(minted().five, 30);
  bad_txid.txid.pop_back();
  bad_txid.txid.pop_back();  // 62 digits
  ClientOutputRecord bad_note = placed(minted().six, 31);
  bad_note.ecdh_info = "zz";
  const auto request = scan_request({placed(minted().foreign[0], 1, 3), placed(minted().six, 2, 4), bad_txid,
                                     placed(minted().five, 5, 6), bad_note, placed(minted().foreign[1], 7, 8),
                                     placed(minted().six, 2, 4)});  // sent twice, found twice
  // A blank address skips the comparison and a padded one must match once trimmed; the findings
  // are the same either way.
  for (const std::string& address : {std::string(), "  " + minted().address + "\n"}) {
    auto scan = scan_client_outputs(request, address);
    ASSERT_TRUE(scan) << scan.error().message();
    EXPECT_EQ(scan->config.address, minted().address);
    // This has to stop the test on failure, because the loop below indexes three elements.
    ASSERT_EQ(scan->owned.size(), 3u);
    const struct {
      std::uint64_t gidx, height, amount;
      const std::string& txid;
    } expected[] = {{2, 4, 6 * kTvl, minted().six.txid}, {5, 6, 5 * kTvl, minted().five.txid},
                    {2, 4, 6 * kTvl, minted().six.txid}};
    for (std::size_t i = 0; i < 3; ++i) {
      const wallet::OwnedOutput& owned = scan->owned[i];
      EXPECT_EQ(owned.gidx, expected[i].gidx);
      EXPECT_EQ(owned.height, expected[i].height);
      EXPECT_EQ(owned.amount, expected[i].amount);
      EXPECT_EQ(common::to_hex(owned.txid), expected[i].txid);
      EXPECT_TRUE(owned.murok_v3);
      EXPECT_FALSE(owned.is_change);
    }
  }
}

TEST(OutputScan, RefusesWordsItCannotReadAndAnAddressOfAnotherWallet) {
  // The words are valid and the record is the wallet's own, so only the foreign address can cause
  // the refusal.
  auto request = scan_request({placed(minted().five, 1)});
  auto mismatch = scan_client_outputs(request, minted().foreign_address);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "mnemonic/address mismatch: derived address does not match wallet address");
  request.mnemonic =
      common::SecretString(testing::kWalletWords.substr(0, testing::kWalletWords.size() - 5));  // 23 words
  // With a blank address no mismatch can arise, so the error must come from reading the words.
  auto short_words = scan_client_outputs(request, "");
  ASSERT_FALSE(short_words);
  EXPECT_EQ(short_words.error().message(), "wallet mnemonic requires 24 words");
}

}  // namespace
}  // namespace tarvel::companion
