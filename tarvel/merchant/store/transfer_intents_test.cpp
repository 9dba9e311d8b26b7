/*
 * Exercises the transfer intent functions against a test store, from creation through use to
 * release. An intent starts as "approved", is taken by one successful mark, and may be given back
 * until a transfer names it; the tests follow that order because each step depends on the state
 * left by the one before. The helper builds complete records, so a test varies only the id,
 * merchant and hash. Where a call returns a value inside a result, success and the value are
 * checked as separate facts.
 */
#include "tarvel/merchant/store/transfer_intents.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {
namespace {

class TransferIntents : public testing::StoreTest {
 protected:
  // Only the three arguments differ between intents. Uniqueness is on merchant and hash, so a test
  // that needs several intents must vary one of those, not just the id.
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
  // The id is new here, so only the merchant and hash pair can have caused the refusal.
  ASSERT_FALSE(repeat.has_value());
  EXPECT_EQ(repeat.error().message(),
            "UNIQUE constraint failed: transfer_intents.merchant_id, transfer_intents.intent_hash");
  // The same hash passes under another merchant, which shows that the constraint covers the pair.
  ASSERT_TRUE(create_transfer_intent(*store_, intent("txint_3", "mrc_b", "h1")));

  auto found = get_transfer_intent(*store_, "  txint_1\t");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->amount, 700u);
  EXPECT_EQ((*found)->memo, "rent");
  EXPECT_EQ((*found)->fee_cap, 50u);
  EXPECT_EQ((*found)->expires_at, testing::kTestNow + std::chrono::minutes(15));
  EXPECT_TRUE((*found)->used_at.is_zero());
  // Reads the column directly, to show that an unset time is stored as the integer 0 and not as
  // NULL.
  EXPECT_EQ(raw().execAndGet("SELECT used_at FROM transfer_intents WHERE id = 'txint_1'").getInt64(), 0);

  auto unknown = get_transfer_intent(*store_, "txint_9");
  // An unknown id is a successful lookup with no value, not an error.
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(TransferIntents, OnlyTheFirstMarkCounts) {
  ASSERT_TRUE(create_transfer_intent(*store_, intent("txint_1", "mrc_a", "h1")));
  const common::Time first = testing::kTestNow + std::chrono::seconds(30);
  EXPECT_EQ(mark_transfer_intent_used(*store_, " txint_1 ", first), true);
  // A late mark answers false without an error and must leave the row alone: the checks below
  // still expect 30 seconds after kTestNow, not 90.
  EXPECT_EQ(mark_transfer_intent_used(*store_, "txint_1", first + std::chrono::seconds(60)), false);
  EXPECT_EQ(mark_transfer_intent_used(*store_, "txint_unknown", first), false);
  const TransferIntent used = **get_transfer_intent(*store_, "txint_1");
  EXPECT_EQ(used.state, "used");
  EXPECT_EQ(used.used_at, first);
  EXPECT_EQ(used.updated_at, first);
}

TEST_F(TransferIntents, RacingMarksOnTwoConnectionsHaveOneWinner) {
  std::unique_ptr<Store> second = open_store();
  ASSERT_NE(second, nullptr);
  for (int round = 0; round < 20; ++round) {
    const std::string id = "txint_" + std::to_string(round);
    // The hash contains the round's id because a repeated hash for "mrc_a" would be refused from
    // the second round on.
    ASSERT_TRUE(create_transfer_intent(*store_, intent(id, "mrc_a", "h" + id)));
    // A latch cannot be reset, so each round makes its own. It holds both threads until the two
    // have arrived, which brings their marks close together.
    std::latch start(2);
    std::atomic<int> winners = 0;
    const auto mark = [&](Store& store) {
      start.arrive_and_wait();
      auto moved = mark_transfer_intent_used(store, id, testing::kTestNow);
      // The loser must get a plain false. A database error, such as a lock failure, fails the
      // test.
      ASSERT_TRUE(moved) << moved.error().message();
      if (*moved) ++winners;
    };
    std::jthread a(mark, std::ref(*store_));
    std::jthread b(mark, std::ref(*second));
    // Both threads must finish before the count is read.
    a.join();
    b.join();
    EXPECT_EQ(winners.load(), 1) << id;
  }
}

// A taken intent goes back to "approved" only while no transfer was recorded against it.
TEST_F(TransferIntents, ReleaseOnlyWhileNoTransferReferencesIt) {
  ASSERT_TRUE(create_transfer_intent(*store_, intent("txint_1", "mrc_a", "h1")));
  const common::Time later = testing::kTestNow + std::chrono::seconds(5);
  EXPECT_EQ(release_transfer_intent(*store_, "txint_1", later), false);  // approved: nothing to give back
  ASSERT_EQ(mark_transfer_intent_used(*store_, "txint_1", testing::kTestNow), true);
  EXPECT_EQ(transfer_intent_txid(*store_, "txint_1"), std::nullopt);
  EXPECT_EQ(release_transfer_intent(*store_, " txint_1 ", later), true);
  const TransferIntent released = **get_transfer_intent(*store_, "txint_1");
  EXPECT_EQ(released.state, "approved");
  EXPECT_TRUE(released.used_at.is_zero());
  EXPECT_EQ(released.updated_at, later);

  ASSERT_EQ(mark_transfer_intent_used(*store_, "txint_1", later), true);
  // The record asks for "pending", so creation inserts it as "queued" and walks it through
  // "sending". From then on the intent has a transaction and can no longer be released.
  ASSERT_TRUE(create_transfer(*store_, Transfer{.id = "tr_1", .merchant_id = "mrc_a", .wallet_id = "wal_1",
                                                .txid = std::string(64, 'a'), .state = "pending",
                                                .transfer_intent_id = "txint_1", .created_at = later,
                                                .updated_at = later}));
  EXPECT_EQ(transfer_intent_txid(*store_, " txint_1"), std::string(64, 'a'));
  EXPECT_EQ(release_transfer_intent(*store_, "txint_1", later), false);
  EXPECT_EQ((**get_transfer_intent(*store_, "txint_1")).state, "used");
}

}  // namespace
}  // namespace tarvel::merchant
