/*
 * Follows allow-list entries from adding to activation against a real store, moving the test clock
 * instead of waiting. It also covers an address added at once, refused input and the empty list.
 */
#include "tarvel/merchant/payments/beneficiaries.h"

#include <gmock/gmock.h>

#include "common/expected_test_support.h"
#include "common/json_writer.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/beneficiaries.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

using AllowList = testing::ServiceTest;

TEST_F(AllowList, NewAddressesWaitOutThePolicysDelay) {
  auto added = add_beneficiary(*service_, "mrc_a", "usr_1", {" tvlr1supplier ", " Supplier ", " monthly "});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->state, "pending");
  // No policy was set up, so adding created one, whose delay is a day: 86,400 s.
  EXPECT_EQ(added->activation_at, clock_.now() + 86'400s);
  EXPECT_EQ(added->address, "tvlr1supplier");
  EXPECT_EQ(added->label, "Supplier");
  EXPECT_EQ(added->note, "monthly");
  EXPECT_EQ(added->created_by, "usr_1");
  EXPECT_TRUE(added->id.starts_with("ben_"));

  // Nothing activates it on its own: an hour past its time it is pending until the list is read.
  clock_.advance(86'400s + 1h);
  // A plain lookup does not activate; the listing below does, before it reads the rows.
  EXPECT_EQ((*get_beneficiary_by_address(service_->store(), "mrc_a", "tvlr1supplier"))->state, "pending");
  auto listed = read_beneficiaries(service_->store(), "mrc_a");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state, "active");

  MerchantPolicy policy = *get_or_create_policy(*service_, "mrc_a");
  // With 0 the test `delay >= 1` fails, so the next entry starts active.
  policy.beneficiary_activation_delay_sec = 0;
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), policy));
  auto at_once = add_beneficiary(*service_, "mrc_a", "usr_1", {"tvlr1courier", "Courier", ""});
  ASSERT_TRUE(at_once.has_value());
  EXPECT_EQ(at_once->state, "active");
  EXPECT_TRUE(at_once->activation_at.is_zero());
  // The zero time is stored as 0, not as some date far in the past.
  EXPECT_EQ(raw().execAndGet("SELECT activation_at FROM beneficiaries WHERE address = 'tvlr1courier'").getInt64(), 0);

  // Two spaces trim to nothing, so the address counts as missing.
  EXPECT_EQ(common::testing::error_of(add_beneficiary(*service_, "mrc_a", "usr_1", {"  ", "x", ""})).message(),
            "address required");
  // The new label does not help: the address alone makes it a duplicate.
  EXPECT_FALSE(add_beneficiary(*service_, "mrc_a", "usr_1", {"tvlr1courier", "Again", ""}).has_value());
}

TEST_F(AllowList, AnEmptyListIsAnEmptyJsonArray) {
  // Activating for a merchant without entries is no error either.
  auto listed = read_beneficiaries(service_->store(), "mrc_none");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(common::to_json(*listed).value_or("error"), "[]");
}

}  // namespace
}  // namespace tarvel::merchant
