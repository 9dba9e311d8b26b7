/*
 * Sets up rows on each side of the activation time for two merchants, then checks which ones an
 * activation pass and a change of state may touch.
 */
#include "tarvel/merchant/store/beneficiaries.h"

#include <gmock/gmock.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class Beneficiaries : public testing::StoreTest {
 protected:
  // activation and created are Unix seconds; an activation of 0 leaves the time unset.
  Beneficiary pending(std::string id, std::string merchant, std::string address, std::int64_t activation,
                      std::int64_t created) {
    return Beneficiary{.id = std::move(id), .merchant_id = std::move(merchant), .address = std::move(address),
                       .label = "supplier", .state = "pending", .activation_at = common::Time::from_unix(activation),
                       .created_at = common::Time::from_unix(created), .updated_at = common::Time::from_unix(created)};
  }
  // Pairs of id and state in listing order. A failed listing becomes an "error" pair, so its
  // message shows up in the failed match.
  std::vector<std::pair<std::string, std::string>> states(std::string_view merchant) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto listed = list_beneficiaries(*store_, merchant);
    if (!listed) return {{"error", listed.error().message()}};
    for (const Beneficiary& b : *listed) out.emplace_back(b.id, b.state);
    return out;
  }
};

TEST_F(Beneficiaries, ReadyRowsActivateAndOtherMerchantsStayApart) {
  // The activation times lie an hour before now, at now, one second after it and unset. The
  // creation times 100 to 500 only fix the listing order.
  const std::int64_t now = testing::kTestNow.unix_seconds();
  ASSERT_TRUE(create_beneficiary(*store_, pending("ben_past", "mrc_a", "tvlr1a", now - 3600, 100)));
  ASSERT_TRUE(create_beneficiary(*store_, pending("ben_now", "mrc_a", "tvlr1b", now, 200)));
  ASSERT_TRUE(create_beneficiary(*store_, pending("ben_later", "mrc_a", "tvlr1c", now + 1, 300)));
  ASSERT_TRUE(create_beneficiary(*store_, pending("ben_unset", "mrc_a", "tvlr1d", 0, 400)));
  // The address of ben_past is accepted here because addresses are unique within one merchant, not
  // across them; the second mrc_a row with it fails below.
  ASSERT_TRUE(create_beneficiary(*store_, pending("ben_other", "mrc_b", "tvlr1a", now - 3600, 500)));
  auto twice = create_beneficiary(*store_, pending("ben_twice", "mrc_a", "tvlr1a", 0, 600));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "UNIQUE constraint failed: beneficiaries.merchant_id, beneficiaries.address");

  // Until the list is read, a ready row is still pending for the allow-list.
  EXPECT_EQ((*get_beneficiary_by_address(*store_, "mrc_a", "tvlr1a"))->state, "pending");
  ASSERT_TRUE(activate_ready_beneficiaries(*store_, "mrc_a", testing::kTestNow));
  // Newest first, by creation times 400, 300, 200 and 100.
  EXPECT_THAT(states("mrc_a"), ElementsAre(Pair("ben_unset", "pending"), Pair("ben_later", "pending"),
                                           Pair("ben_now", "active"), Pair("ben_past", "active")));
  // ben_other is as long overdue as ben_past, but the pass ran for mrc_a only.
  EXPECT_THAT(states("mrc_b"), ElementsAre(Pair("ben_other", "pending")));
  EXPECT_FALSE(get_beneficiary_by_address(*store_, "mrc_a", "tvlr1z")->has_value());

  // Another merchant's id changes nothing; the owner's revocation clears the activation time.
  clock_.advance(std::chrono::seconds(10));
  // Succeeds although no row matches, so only reading the row back shows that nothing changed.
  ASSERT_TRUE(update_beneficiary_state(*store_, "mrc_b", "ben_later", "revoked", common::Time()));
  EXPECT_EQ((*get_beneficiary_by_address(*store_, "mrc_a", "tvlr1c"))->state, "pending");
  ASSERT_TRUE(update_beneficiary_state(*store_, "mrc_a", "ben_later", "revoked", common::Time()));
  const Beneficiary revoked = **get_beneficiary_by_address(*store_, "mrc_a", "tvlr1c");
  EXPECT_EQ(revoked.state, "revoked");
  EXPECT_TRUE(revoked.activation_at.is_zero());
  EXPECT_EQ(revoked.updated_at, clock_.now());
}

}  // namespace
}  // namespace tarvel::merchant
