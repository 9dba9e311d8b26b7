#include "tarvel/merchant/store/transfer_intents.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

class TransferIntents : public testing::StoreTest {
 protected:
  TransferIntent intent(std::string id, std::string merchant_id, std::string hash) {
    return TransferIntent{.id = std::move(id), .merchant_id = std::move(merchant_id), .wallet_id = "wal_1",
                          .to_address = "tvlr1recipient", .amount = 700, .memo = "rent", .fee_cap = 50,
                          .nonce = std::string(48, 'e'), .intent_hash = std::move(hash), .state = "approved",
                          .expires_at = testing::kTestNow + std::chrono::minutes(15),
                          .created_at = testing::kTestNow, .updated_at = testing::kTestNow};
  }
};

TEST_F(TransferIntents, StoredOncePerHashAndMerchantAndFoundByTrimmedId) {
  ASSERT_TRUE(create_transfer_intent(*store_, intent("txint_1", "mrc_a", "h1")));
  auto repeat = create_transfer_intent(*store_, intent("txint_2", "mrc_a", "h1"));
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error().message(),
            "UNIQUE constraint failed: transfer_intents.merchant_id, transfer_intents.intent_hash");
  ASSERT_TRUE(create_transfer_intent(*store_, intent("txint_3", "mrc_b", "h1")));

  auto found = get_transfer_intent(*store_, "  txint_1\t");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->amount, 700u);
  EXPECT_EQ((*found)->memo, "rent");
  EXPECT_EQ((*found)->fee_cap, 50u);
  EXPECT_EQ((*found)->expires_at, testing::kTestNow + std::chrono::minutes(15));
  EXPECT_TRUE((*found)->used_at.is_zero());
  EXPECT_EQ(raw().execAndGet("SELECT used_at FROM transfer_intents WHERE id = 'txint_1'").getInt64(), 0);

  auto unknown = get_transfer_intent(*store_, "txint_9");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(TransferIntents, OnlyTheFirstMarkCounts) {
  ASSERT_TRUE(create_transfer_intent(*store_, intent("txint_1", "mrc_a", "h1")));
  const common::Time first = testing::kTestNow + std::chrono::seconds(30);
  ASSERT_TRUE(mark_transfer_intent_used(*store_, " txint_1 ", first));
  ASSERT_TRUE(mark_transfer_intent_used(*store_, "txint_1", first + std::chrono::seconds(60)));
  ASSERT_TRUE(mark_transfer_intent_used(*store_, "txint_unknown", first));
  const TransferIntent used = **get_transfer_intent(*store_, "txint_1");
  EXPECT_EQ(used.state, "used");
  EXPECT_EQ(used.used_at, first);
  EXPECT_EQ(used.updated_at, first);
}

}  // namespace
}  // namespace tarvel::merchant
