/*
 * Runs the merchant and wallet calls against the fixture's store and checks what a caller can tell
 * apart: stored times, missing rows, duplicates, database errors and deleted wallets. Raw SQL is
 * used to look at a stored value, or to drop a table so that the next read fails.
 */
#include "tarvel/merchant/store/merchants.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;

class MerchantRecords : public testing::StoreTest {
 protected:
  // Both times come from `created`, so that one number decides the order in the lists.
  WalletRecord wallet(std::string id, std::string merchant_id, std::string address, std::int64_t created) {
    return WalletRecord{.id = std::move(id), .merchant_id = std::move(merchant_id), .label = "till",
                        .wallet_dir = "/srv/wallets/x", .address = std::move(address), .kind = "non_custodial",
                        .state = "waiting_for_unlock", .created_at = common::Time::from_unix(created),
                        .updated_at = common::Time::from_unix(created)};
  }
};

// Keeps the order of the records, since the ElementsAre checks test the order as well as the
// content.
std::vector<std::string> ids(const auto& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.id);
  return out;
}

TEST_F(MerchantRecords, TimesKeepWholeSecondsInUtcAndTheZeroTime) {
  // An instant with a fraction and a one-hour offset. The store keeps neither, so it must read
  // back as 1'700'000'123 at offset 0.
  const common::Time fractional = common::Time::from_unix(1'700'000'123, 987'654'321).with_offset(3600);
  ASSERT_TRUE(create_merchant(*store_, Merchant{.id = "mrc_a", .name = "A", .state = "active",
                                                .created_at = fractional, .updated_at = {}}));
  auto read = get_merchant(*store_, "mrc_a");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->created_at, common::Time::from_unix(1'700'000'123));
  EXPECT_EQ((*read)->created_at.offset_seconds(), 0);
  EXPECT_TRUE((*read)->updated_at.is_zero());
  // Looks at the column itself: the zero time is 0 there, so a stored 0 means no time and not the
  // start of 1970.
  EXPECT_EQ(raw().execAndGet("SELECT updated_at FROM merchants").getInt64(), 0);
}

TEST_F(MerchantRecords, NothingAnErrorAndADuplicateStayApart) {
  ASSERT_TRUE(create_merchant(*store_, Merchant{.id = "mrc_old", .name = "Old", .state = "active",
                                                .created_at = common::Time::from_unix(100)}));
  // Closed, yet expected in the list, and first because 200 is later than 100.
  ASSERT_TRUE(create_merchant(*store_, Merchant{.id = "mrc_new", .name = "New", .state = "closed",
                                                .created_at = common::Time::from_unix(200)}));
  EXPECT_THAT(ids(*list_merchants(*store_)), ElementsAre("mrc_new", "mrc_old"));

  auto missing = get_merchant(*store_, "mrc_none");
  // The outer has_value says that the query ran, the inner one whether it found a row.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Only the id repeats. The expected message is SQLite's own text, passed on unchanged.
  auto duplicate = create_merchant(*store_, Merchant{.id = "mrc_old", .name = "Again", .state = "active"});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: merchants.id");

  // Without the table the statement cannot be prepared. That must come back as an error, not as
  // the empty optional of an unknown id.
  raw().exec("DROP TABLE merchants");
  auto failed = get_merchant(*store_, "mrc_old");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no such table: merchants");
}

TEST_F(MerchantRecords, SoftDeleteHidesAWalletFromListsOnly) {
  ASSERT_TRUE(create_wallet(*store_, wallet("wal_1", "mrc_a", "tvlr1shared", 100)));
  ASSERT_TRUE(create_wallet(*store_, wallet("wal_2", "mrc_a", "tvlr1other", 200)));
  // Shares wal_1's address under another merchant, so the list by address returns both while
  // list_wallets keeps them apart.
  ASSERT_TRUE(create_wallet(*store_, wallet("wal_3", "mrc_b", "tvlr1shared", 300)));
  EXPECT_THAT(ids(*list_wallets(*store_, "mrc_a")), ElementsAre("wal_2", "wal_1"));
  EXPECT_THAT(ids(*list_wallets_by_address(*store_, "  tvlr1shared\t")), ElementsAre("wal_3", "wal_1"));

  // The deletion stamps the store's time, so updated_at must read kTestNow plus these 5 seconds.
  clock_.advance(std::chrono::seconds(5));
  struct Case {
    std::string_view merchant, wallet;
    bool deletes;
  };
  // The order counts: the first two cases must leave wal_1 for the third to delete, and the fourth
  // meets it in its deleted state.
  const Case cases[] = {
      {"mrc_b", "wal_1", false},  // another merchant's wallet
      {"mrc_a", "wal_9", false},  // no such wallet
      {"mrc_a", "wal_1", true},
      {"mrc_a", "wal_1", false},  // deleted already
  };
  for (const Case& c : cases) {
    auto deleted = delete_wallet(*store_, c.merchant, c.wallet);
    EXPECT_EQ(deleted.has_value(), c.deletes) << c.merchant << " " << c.wallet;
    if (!deleted) {
      EXPECT_TRUE(deleted.error().is(kNotFoundError)) << deleted.error().message();
    }
  }

  auto gone = get_wallet(*store_, "wal_1");
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_EQ((*gone)->state, "deleted");
  EXPECT_EQ((*gone)->updated_at, testing::kTestNow + std::chrono::seconds(5));
  EXPECT_THAT(ids(*list_wallets(*store_, "mrc_a")), ElementsAre("wal_2"));
  EXPECT_THAT(ids(*list_wallets_by_address(*store_, "tvlr1shared")), ElementsAre("wal_3"));
  // Deletion goes by id and merchant, so the other wallet at the same address keeps its state.
  EXPECT_EQ((*get_wallet(*store_, "wal_3"))->state, "waiting_for_unlock");
}

}  // namespace
}  // namespace tarvel::merchant
