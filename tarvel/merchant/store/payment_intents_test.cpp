#include "tarvel/merchant/store/payment_intents.h"

#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

class PaymentIntents : public testing::StoreTest {
 protected:
  // Intents are created by the address-pool workflow; here they are arranged directly.
  void add_intent(std::string_view id, std::int64_t created, std::string_view state = "awaiting_payment",
                  std::string_view merchant = "mrc_a") {
    SQLite::Statement insert(*raw_,
                             "INSERT INTO payment_intents (id, merchant_id, wallet_id, address, amount, currency, "
                             "order_ref, state, expires_at, created_at, updated_at) "
                             "VALUES (?1, ?4, 'wal_1', 'tvlr1pay', 2500, 'TARVEL', 'order-1', "
                             "?3, 0, ?2, ?2)");
    insert.bind(1, std::string(id));
    insert.bind(2, created);
    insert.bind(3, std::string(state));
    insert.bind(4, std::string(merchant));
    insert.exec();
  }

  // The ids of `merchant`'s open list.
  std::vector<std::string> open_ids(std::string_view merchant) {
    auto open = list_open_payment_intents(*store_, merchant);
    EXPECT_TRUE(open.has_value()) << open.error().message();
    std::vector<std::string> ids;
    if (open) {
      for (const PaymentIntent& intent : *open) ids.push_back(intent.id);
    }
    return ids;
  }

  // The ids of the whole list read in pages of `rows`.
  std::vector<std::string> paged_ids(int rows) {
    std::vector<std::string> ids;
    std::optional<ListPosition> after;
    do {
      auto page = list_payment_intents_page(*store_, "mrc_a", after, rows);
      EXPECT_TRUE(page.has_value()) << page.error().message();
      if (!page) break;
      for (const PaymentIntent& intent : page->rows) ids.push_back(intent.id);
      after = std::move(page->next);
    } while (after);
    return ids;
  }

};

TEST_F(PaymentIntents, StateUpdatesWriteCreditAndConfirmation) {
  add_intent("pi_1", 100);
  add_intent("pi_2", 200);
  auto listed = list_payment_intents_page(*store_, "mrc_a", std::nullopt);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->rows.size(), 2u);
  EXPECT_EQ(listed->rows[0].id, "pi_2");
  EXPECT_FALSE(listed->next.has_value());

  const common::Time confirmed = common::Time::from_unix(1'800'000'500);
  ASSERT_TRUE(update_payment_intent_state(*store_, "pi_1", "confirmed", 2600, confirmed));
  auto intent = get_payment_intent(*store_, "pi_1");
  ASSERT_TRUE(intent.has_value() && intent->has_value());
  EXPECT_EQ((*intent)->state, "confirmed");
  EXPECT_EQ((*intent)->amount, 2500u);
  EXPECT_EQ((*intent)->credited_amount, 2600u);
  EXPECT_EQ((*intent)->confirmed_at, confirmed);
  EXPECT_EQ((*intent)->updated_at, testing::kTestNow);
  EXPECT_TRUE((*intent)->expires_at.is_zero());

  // A zero time clears the confirmation; an unknown id is no error.
  ASSERT_TRUE(update_payment_intent_state(*store_, "pi_1", "awaiting_payment", 0, {}));
  EXPECT_TRUE((*get_payment_intent(*store_, "pi_1"))->confirmed_at.is_zero());
  EXPECT_TRUE(update_payment_intent_state(*store_, "pi_none", "confirmed", 1, confirmed));
  EXPECT_FALSE(get_payment_intent(*store_, "pi_none")->has_value());
}

// Rows of one second come by state, then in the order they were written; a page boundary inside a
// second, or on its last row, neither repeats nor skips a row, whatever the page size. Both lists
// hold one merchant's intents only, among another merchant's of the same seconds.
TEST_F(PaymentIntents, PagesWalkTheListOrderAndTheOpenListHoldsOnlyTheMerchantsOpenIntents) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"pi_e", "expired"},          {"pi_a", "awaiting_payment"}, {"pi_c", "confirmed"},
      {"pi_b", "awaiting_payment"}, {"pi_f", "underpaid"},        {"pi_d", "confirmed"},
  };
  for (std::size_t n = 0; n < rows.size(); ++n) {
    add_intent(rows[n].first, n < 4 ? 100 : 200, rows[n].second);
    add_intent("other_" + rows[n].first, n < 4 ? 100 : 200, rows[n].second, "mrc_b");
  }
  add_intent("pi_g", 0, "awaiting_payment");
  const std::vector<std::string> order = {"pi_d", "pi_f", "pi_a", "pi_b", "pi_c", "pi_e", "pi_g"};
  for (const int size : {1, 2, 3, 6, 7, 8}) EXPECT_EQ(paged_ids(size), order) << "pages of " << size;

  EXPECT_EQ(open_ids("mrc_a"), (std::vector<std::string>{"pi_f", "pi_a", "pi_b", "pi_g"}));
  EXPECT_EQ(open_ids("mrc_b"), (std::vector<std::string>{"other_pi_f", "other_pi_a", "other_pi_b"}));
  EXPECT_EQ(open_ids("mrc_none"), std::vector<std::string>{});
}

TEST_F(PaymentIntents, AmountsBeyondSignedIntegersAreRefusedNotWrapped) {
  add_intent("pi_1", 100);
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(update_payment_intent_state(*store_, "pi_1", "confirmed", kLargest, {}));
  EXPECT_EQ((*get_payment_intent(*store_, "pi_1"))->credited_amount, kLargest);

  auto refused = update_payment_intent_state(*store_, "pi_1", "confirmed", kLargest + 1, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "integer 9223372036854775808 is out of the database's range (largest 9223372036854775807)");
  EXPECT_EQ((*get_payment_intent(*store_, "pi_1"))->credited_amount, kLargest);

  // A negative amount written behind the store's back is an error on reading, not a huge amount.
  raw_->exec("UPDATE payment_intents SET credited_amount = -5");
  auto read = get_payment_intent(*store_, "pi_1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "column credited_amount holds -5, not an unsigned amount");
}

// The confirmation moves a row once: racers on separate connections (as in separate processes) see
// one winner, and neither a repeat nor an unknown id moves anything.
TEST_F(PaymentIntents, ConfirmationMovesTheRowOnce) {
  add_intent("pi_1", 100);
  const common::Time confirmed = common::Time::from_unix(1'800'000'500);
  constexpr int kRacers = 8;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kRacers; ++i) stores.push_back(open_store());
  std::atomic<int> winners = 0;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        auto moved = confirm_payment_intent(*stores[i], "pi_1", 2500 + i, confirmed);
        if (!moved) ++failures;
        if (moved && *moved) ++winners;
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(winners, 1);
  const PaymentIntent intent = **get_payment_intent(*store_, "pi_1");
  EXPECT_EQ(intent.state, "confirmed");
  EXPECT_EQ(intent.confirmed_at, confirmed);
  EXPECT_EQ(intent.updated_at, testing::kTestNow);

  // The winner's amount stays: a later confirmation changes nothing.
  const std::uint64_t credited = intent.credited_amount;
  EXPECT_EQ(confirm_payment_intent(*store_, "pi_1", 9999, {}), false);
  EXPECT_EQ((*get_payment_intent(*store_, "pi_1"))->credited_amount, credited);
  EXPECT_EQ(confirm_payment_intent(*store_, "pi_none", 1, confirmed), false);
}

}  // namespace
}  // namespace tarvel::merchant
